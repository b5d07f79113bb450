// Names and paths: GBK and UTF-8 conversion, path resolution and the UTF-16
// text helpers shared by both engines.
//
// Library text is UTF-16LE: 2-byte units ended by a 0x0000 unit.
#pragma once

#include "disk/core.h"
#include "disk/engine.h"

// ---------------------------------------------------------------------------
// GBK (code page 936), names/gbk.cpp and the generated names/gbk_table.cpp

constexpr u32 GBK_TABLE_SIZE = 21791;
struct GbkPair {
    u16 gbk;
    u16 unicode;
};
extern const GbkPair gbk_table[GBK_TABLE_SIZE];
// The same pairs sorted by Unicode value, for unicode_to_gbk.
extern const GbkPair gbk_unicode_index[GBK_TABLE_SIZE];

// Unicode value of a two-byte GBK code (first byte * 256 + second byte); a
// code missing from the table comes back with its bytes exchanged.
u16 gbk_to_unicode(u16 code);
// GBK code of a Unicode value, 0 when code page 936 has none (ASCII excluded).
u16 unicode_to_gbk(u16 unicode);
// Converts a NUL-terminated GBK text into library text; out holds 1,001 units
// (at most 1,000 characters are converted). Returns out.
u16* path_to_unicode(const char* gbk_text, u16* out);
// Bytes before the NUL of a byte text.
u32 byte_length(const char* text);
// Converts library text into GBK bytes (units without a GBK code become '?').
// Writes at most out_bytes bytes including the NUL; returns the bytes written
// before the NUL.
u32 unicode_to_gbk_text(const u16* text, char* out, u32 out_bytes);

// Unicode value of a two-byte GBK code; 0 when code page 936 has none.
u16 gbk_code_unicode(u16 code);

// ---------------------------------------------------------------------------
// OEM code page of 8.3 names (names/oem.cpp and the generated
// names/oem_table.cpp): 936 (GBK, the default), 437 or 850.

constexpr u16 OEM_DEFAULT_CODEPAGE = 936;
constexpr u32 OEM_HIGH_BYTES = 128;
// Unicode values of the bytes 0x80-0xFF.
extern const u16 oem_cp437_high[OEM_HIGH_BYTES];
extern const u16 oem_cp850_high[OEM_HIGH_BYTES];

// Chooses the code page; false (nothing changed) for one that is not served.
bool oem_set_codepage(u16 codepage);
u16 oem_codepage();
// Decodes count bytes of an 8.3 name into units; out holds count + 1 units.
// Bytes the code page does not assign read as U+FFFD. Returns the units
// written before the terminator.
u32 oem_decode(const u8* bytes, u32 count, u16* out);
// Encodes one unit into out (2 bytes room): the bytes written, 0 when the
// code page has no code for it.
u32 oem_encode(u16 unit, u8* out);
// The code page's own case pairs, as the lower-case flags of 8.3 names and
// their comparisons apply them: ASCII letters on every page; on 437 and 850
// also the letters above 0x7F whose other case the page holds (É and é); on
// 936 nothing else (its two-byte characters take no case in 8.3 names).
u16 oem_lower(u16 unit);
u16 oem_upper(u16 unit);

// ---------------------------------------------------------------------------
// Up-case table (names/upcase.cpp and the generated names/upcase_table.cpp)

// The recommended exFAT up-case table, compressed: UTF-16LE units where 0xFFFF
// and a count n stand for n units that map to themselves.
constexpr u32 UPCASE_TABLE_BYTES = 5836;
constexpr u32 UPCASE_TABLE_CHECKSUM = 0xE619D30D;
extern const u8 upcase_table_compressed[UPCASE_TABLE_BYTES];
// Units of an expanded table: one for every UTF-16 unit.
constexpr u32 UPCASE_MAP_UNITS = 65536;

// Expands a compressed (or plain) up-case table into map, which holds
// UPCASE_MAP_UNITS units; units the table does not reach map to themselves.
// False when the table runs past the last unit or has an odd length.
bool upcase_expand(const u8* table, u32 bytes, u16* map);
// The upper-case form of a unit under the recommended table.
u16 upcase_unit(u16 unit);
// TableChecksum of an up-case table's bytes, as the exFAT format defines it.
u32 upcase_table_checksum(const u8* table, u32 bytes);
// True when two texts are one name under the recommended table.
bool utf16_equal_upcase(const u16* a, const u16* b);
// A hash of the text through the up-case table: names that
// utf16_equal_upcase holds equal hash alike.
u32 utf16_upcase_hash(const u16* text);

// ---------------------------------------------------------------------------
// UTF-8 (names/utf8.cpp)

// Converts UTF-8 into library text (characters beyond U+FFFF become surrogate
// pairs). out holds out_units units including the terminator. Returns the
// units written before the terminator, or -1 when the input is not valid
// UTF-8 or does not fit (out then holds an empty text).
int utf8_to_utf16(const char* utf8, u16* out, u32 out_units);
// Converts library text into UTF-8 (an unpaired surrogate becomes U+FFFD).
// out holds out_bytes bytes including the NUL. Returns the bytes written
// before the NUL, or -1 when it does not fit (out then holds an empty text).
int utf16_to_utf8(const u16* text, char* out, u32 out_bytes);
// One character of UTF-8: the bytes it takes, or -1 when it is invalid,
// overlong, a surrogate, beyond U+10FFFF or cut short.
int utf8_decode_one(const char* utf8, u32* code_point);
// One character of library text: the units it takes (2 for a surrogate
// pair); an unpaired surrogate reads as U+FFFD. text[0] must not be 0.
u32 utf16_decode_one(const u16* text, u32* code_point);
// Writes a code point (at most U+10FFFF) as UTF-8 into out (4 bytes room);
// returns the bytes written.
u32 utf8_encode_one(u32 code_point, char* out);

// ---------------------------------------------------------------------------
// Console text (names/console.cpp): the console speaks UTF-8 or GBK,
// following the locale.

// Prints UTF-8 text on stdout in the console's encoding.
void console_print(const char* utf8);
// printf-style: the format and its arguments are UTF-8.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Converts console input into library text (at most out_units units with the
// terminator); -1 when it cannot be converted.
int console_to_unicode(const char* console_text, u16* out, u32 out_units);
// Converts library text for printing: into out (UTF-8), returns out. A text
// that does not fit is cut after the last whole character that does.
const char* unicode_for_console(const u16* text, char* out, u32 out_bytes);
// GBK bytes a path of the console dialogue may take after its root: the
// limit paths had when they were measured in GBK.
constexpr u32 CONSOLE_GBK_PATH_BYTES = 255;
// True when the console can show a path whole: always on a UTF-8 console;
// on a GBK one, when every character has a GBK code and the part after the
// root ("c:\") takes at most CONSOLE_GBK_PATH_BYTES bytes.
bool console_can_show_path(const u16* path);
// The library's own lines (the drive-letter dialogue, the listing's
// diagnostic line): through the output function a client chose with
// set_library_output, console_print when it chose none.
void library_print(const char* utf8);
void library_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_library_output(void (*output)(const char* utf8));
// Overrides the console encoding: CONSOLE_FOLLOW_LOCALE (the default),
// CONSOLE_UTF8 or CONSOLE_GBK.
constexpr int CONSOLE_FOLLOW_LOCALE = -1;
constexpr int CONSOLE_UTF8 = 0;
constexpr int CONSOLE_GBK = 1;
void console_set_encoding(int encoding);

// ---------------------------------------------------------------------------
// UTF-16 text helpers (names/utf16.cpp)

void utf16_copy(const u16* source, u16* destination);
// Bounded copy: false (destination holds an empty text) when source with its
// terminator does not fit in capacity units.
bool utf16_copy_bounded(const u16* source, u16* destination, u32 capacity);
void utf16_append(u16* destination, const u16* source);
// Bounded append: false (destination unchanged) when the result with its
// terminator would not fit in capacity units.
bool utf16_append_bounded(u16* destination, const u16* source, u32 capacity);
u32 utf16_length(const u16* text);  // units before the terminator
u32 utf16_byte_length(const u16* text);
void utf16_upper_ascii(u16* text);
bool has_backslash(const u16* text);
// True when two texts are equal with ASCII letters folded; both are left
// upper-cased.
bool utf16_equal_nocase(u16* a, u16* b);
void widen_bytes(const char* source, u16* destination);
void byte_append(char* destination, const char* source);

// ---------------------------------------------------------------------------
// Path resolution (names/path.cpp)

// The disk id of a drive letter, C to Z in either case ('C' is disk 0); 255
// for any other unit.
u8 letter_disk_id(u16 letter);
// Writes the path's disk id into out (may be out of range; callers check it).
void path_disk_id(const u16* path, u8* out);
// 0 when the path is short enough, 255 when not: the part after its root
// (for a relative path, of its join with the current folder) holds at most
// 255 UTF-16 units.
u8 check_path(const u16* path);
// The length check's measure of a text: its UTF-16 units.
u32 path_weight(const u16* text);
// Full path of a relative path: current_folder, a backslash unless it is a
// bare root, then path. out holds out_units units; false when it does not fit.
bool join_current_folder(const u16* path, u16* out, u32 out_units);
// The full path ("X:\...") of a path of any form: a drive path as it is, a
// rooted one on the current folder's drive, a relative one joined to the
// current folder. False (out empty) when it does not fit out_units.
bool path_full(const u16* path, u16* out, u32 out_units);
// True when the entry a path names lies below a subfolder rather than in the
// root folder (a relative path: judged with the current folder).
bool path_in_subfolder(const u16* path);
// The folder of path with the last name of new_path. out holds out_units
// units; false when it does not fit.
bool rename_target(u16* out, const u16* path, const u16* new_path, u32 out_units);

// The texts that name things: splitting and joining paths, and the names
// either engine refuses.

// Longest name an entry may have, in units.
constexpr u32 NAME_UNITS_MAX = 255;
// True for a path that names a root and nothing below it ("C:\", "\", "C:").
bool path_is_root(const u16* path);
// Where the last component of a path starts: the unit after its last
// backslash, 0 when it has none.
u32 path_last_component(const u16* path);
// Removes the last component of a path text, and its backslash unless a
// root's ("c:\dir" becomes "c:\", "c:\a\b" becomes "c:\a"); copies the
// component into child (FOLDER_TEXT_UNITS units) when one is given.
void path_drop_last(u16* text, u16* child);
// folder, a backslash unless folder ends with one, then name, into out
// (out_units with the terminator); false when it does not fit.
bool path_join(const u16* folder, const u16* name, u16* out, u32 out_units);
// Splits a path into its last component and the text of its parent folder:
// the part before the last backslash (with it for a root prefix "X:\" or
// "\"), or the current folder when the path has none. Both point into
// static storage, valid until the next call; false when the path does not
// fit a path text.
bool path_split(const u16* path, u16*& name, const u16*& parent);
// True for "." and "..", which name a folder itself and its parent.
bool is_dot_name(const u16* name);
// True for a name an entry may take: 1 to NAME_UNITS_MAX units, none of
// them a control character, DEL or one of " * / : < > ? | \, and no
// trailing dot or space (Windows and Linux strip those from the names they
// are given, so such an entry could never be opened there).
bool name_is_valid(const u16* name);

// The texts of a rename in place, each FOLDER_TEXT_UNITS units: the folder
// of path (a root keeps its backslash), that folder joined with the last
// name of new_path, and that name. FS_OK; FS_BAD_NAME for a name no entry
// may take; FS_PATH_TOO_LONG.
u8 rename_texts(const u16* path, const u16* new_path, u16* folder_text, u16* target_text, u16* new_name);
// ---------------------------------------------------------------------------
// The current folder and path lookup (names/resolve.cpp)

// The current folder's text: "X:\" and the path below it, as the caller gave
// it when changing into it (lookups fold its ASCII letters to upper case).
const u16* current_folder_text();
void current_folder_upper_ascii();
// The current folder's volume and where the folder starts there.
u8 current_folder_disk();
const FolderRef& current_folder_ref();
// Makes a folder the current one: its full text and where it starts.
void current_folder_set(const u16* text, u8 disk, const FolderRef& folder);
// C:\ on disk 0 (after mounting).
void current_folder_reset();
// Moves the current folder to the root of its volume.
void current_folder_to_root();
// After a folder rename: the current folder's text follows the new name when
// it named the renamed folder (path) or a folder below it; when the new text
// would not fit, the current folder moves to the root.
void current_folder_follow_rename(const u16* path, const u16* new_name);
// After a folder moved from old_path to new_path (both of any form): the
// current folder's text follows when it named that folder or one below it;
// when the new text would not fit, the current folder moves to the root.
void current_folder_follow_move(const u16* old_path, const u16* new_path);
// A folder grew to `clusters` clusters, now chained in the FAT: the current
// folder's record follows when it is that folder (exFAT bounds a contiguous
// folder by its length).
void folder_note_growth(const Volume& v, u32 first_cluster, u32 clusters);

// Folders a path passes through: one per two units of a path text.
constexpr u32 RESOLVED_PATH_FOLDERS = FOLDER_TEXT_UNITS / 2 + 2;

// What a path names.
struct Resolved {
    Volume* volume;
    // The path names an entry (else a root, or the current folder itself).
    bool has_entry;
    EntryRef entry;
    // The folder holding the entry; for a path without an entry, the folder
    // it names.
    FolderRef parent;
    // The first clusters of the root and the folders the lookup went
    // through (a relative path: from the current folder on).
    u32 passed[RESOLVED_PATH_FOLDERS];
    u32 passed_count;
};
// Resolves a path (drive-rooted, rooted or relative) whose last component
// must be of the kind wanted. FS_OK; FS_LOOKUP_TOO_LONG when the path,
// joined with the current folder where it is relative, does not fit the
// lookup's text of 259 units; FS_FAILED when a component is missing (or is
// "." or "..") or the path's volume is not mounted; FS_DAMAGED when a folder
// on the way leads back to one the path passed; FS_IO_ERROR.
Result resolve_path(const u16* path, Want want, Resolved& out);
// Resolves a path that names a folder, and gives that folder (a root, the
// current folder, or a subfolder with clusters of its own). Results as
// resolve_path.
Result resolve_folder(const u16* path, Resolved& out, FolderRef& folder);

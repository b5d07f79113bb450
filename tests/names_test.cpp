// GBK, UTF-8 and console conversion and the UTF-16 text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "names/names.h"
#include "tests/support.h"

using fixture::p;
using fixture::read_file;
using fixture::run;
using fixture::sh;
using fixture::temp_path;
using fixture::utf8;

namespace {

// Collects the units before the terminator, which is itself excluded, so an empty text gives an
// empty vector.
std::vector<u16> units(const u16* text) {
    std::vector<u16> v;
    for (; *text != 0; text++) v.push_back(*text);
    return v;
}

// Adds no terminator, so it compares equal with the pointer overload for the same text.
std::vector<u16> units(const std::u16string& s) { return std::vector<u16>(s.begin(), s.end()); }

const u16* lp(const std::u16string& s) { return p(s); }

// Restores the console encoding override when a test ends.
struct ConsoleEncoding {
    // The override holds from construction on and affects every console call in the scope.
    explicit ConsoleEncoding(int encoding) { console_set_encoding(encoding); }
    // Restored on destruction, so a test that stops at a failed ASSERT still leaves later tests
    // following the locale.
    ~ConsoleEncoding() { console_set_encoding(CONSOLE_FOLLOW_LOCALE); }
};

// Returns exactly the bytes one console_print call sent to stdout, captured with googletest's
// internal stdout capture.
std::string printed(const char* utf8) {
    testing::internal::CaptureStdout();
    console_print(utf8);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// ---------------------------------------------------------------------------
// GBK table

TEST(GbkTable, SortedWithinRangeAndBothIndexesAgree) {
    // The first and last table codes are fixed, which checks that the table covers the whole range
    // it claims.
    EXPECT_EQ(gbk_table[0].gbk, 0x8140);
    EXPECT_EQ(gbk_table[GBK_TABLE_SIZE - 1].gbk, 0xFE4F);
    // Strictly increasing, so no GBK code appears twice in gbk_table and no Unicode value appears
    // twice in gbk_unicode_index.
    for (u32 i = 1; i < GBK_TABLE_SIZE; i++) {
        ASSERT_LT(gbk_table[i - 1].gbk, gbk_table[i].gbk) << i;
        ASSERT_LT(gbk_unicode_index[i - 1].unicode, gbk_unicode_index[i].unicode) << i;
    }
    for (u32 i = 0; i < GBK_TABLE_SIZE; i++) {
        // Every entry is a double-byte code: lead 0x81 to 0xFE, trail 0x40 or above, and neither
        // 0x7F nor 0xFF.
        u8 lead = gbk_table[i].gbk >> 8, trail = gbk_table[i].gbk & 0xFF;
        ASSERT_TRUE(lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail != 0x7F && trail != 0xFF)
            << std::hex << gbk_table[i].gbk;
        // No entry maps to a value below 0x80, so ASCII never goes through the table.
        ASSERT_GE(gbk_table[i].unicode, 0x80);
    }
}

TEST(GbkTable, CommittedFileIsWhatTheGeneratorWrites) {
    SKIP_WITHOUT_PEERS();
    std::string generated = temp_path("gbk_table.cpp");
    // The generator writes a fresh table to a temporary path, which must equal the committed file
    // byte for byte; the temporary file is removed at the end.
    ASSERT_EQ(run("python3 " + sh(std::string(TRIFAT_SOURCE_DIR) + "/scripts/gen_gbk_table.py") + " " + sh(generated)), 0);
    auto fresh = read_file(generated);
    auto committed = read_file(std::string(TRIFAT_SOURCE_DIR) + "/names/gbk_table.cpp");
    EXPECT_TRUE(fresh == committed) << "names/gbk_table.cpp differs from the generator's output";
    std::remove(generated.c_str());
}

// Each entry must map both ways, from GBK through the first index and back from Unicode through
// the second.
TEST(GbkTable, EveryCodeRoundTrips) {
    for (u32 i = 0; i < GBK_TABLE_SIZE; i++) {
        ASSERT_EQ(gbk_to_unicode(gbk_table[i].gbk), gbk_table[i].unicode) << std::hex << gbk_table[i].gbk;
        ASSERT_EQ(unicode_to_gbk(gbk_table[i].unicode), gbk_table[i].gbk) << std::hex << gbk_table[i].unicode;
    }
}

// A code with no entry comes back as its two bytes in text order read as one little-endian unit:
// 0xAAA1 gives 0xA1AA, and 0x0041 gives 0x4100.
TEST(GbkTable, CodesAndValuesOutsideTheTable) {
    struct Case {
        u16 code, expected;
    } cases[] = {
        {0xB0A1, 0x554A},  // first hanzi
        {0xA1A1, 0x3000},  // ideographic space
        {0x8140, 0x4E02},  // first code
        {0xFE4F, 0xFA29},  // last code
        {0x8041, 0x4180},  // lead byte 0x80: bytes kept in text order
        {0xAAA1, 0xA1AA},  // user-defined area
        {0xA140, 0x40A1},  // user-defined area below the symbols
        {0xFE50, 0x50FE},  // past the last code
        {0x0041, 0x4100},
    };
    for (const Case& c : cases) EXPECT_EQ(gbk_to_unicode(c.code), c.expected) << std::hex << c.code;

    // Any value without an entry gives 0, ASCII 'A' included, since the table holds nothing below
    // 0x80.
    EXPECT_EQ(unicode_to_gbk('A'), 0);
    EXPECT_EQ(unicode_to_gbk(0x0E41), 0);
    EXPECT_EQ(unicode_to_gbk(0xE000), 0);
    EXPECT_EQ(unicode_to_gbk(0xFFFF), 0);
}

// ---------------------------------------------------------------------------
// GBK text to library text

TEST(PathToUnicode, Cases) {
    // Each ASCII byte becomes one unit, and a valid GBK pair becomes its table value. As the cases
    // show, a pair can also be taken as one little-endian unit even when its first byte is ASCII,
    // so 'A' then 0x0E gives U+0E41; a backslash followed by 0x0E still stays two units.
    struct Case {
        const char* gbk;
        std::vector<u16> expected;
    } cases[] = {
        {"usb_dest_file.rar", units(u"usb_dest_file.rar")},
        {"Mixed.Case", units(u"Mixed.Case")},
        {"\xB0\xA1", {0x554A}},
        {"\xA1\xA1", {0x3000}},
        {"\xFE\x4F", {0xFA29}},
        {"\x80\x41", {0x4180}},  // stored little-endian: the bytes 0x80 0x41
        {"\x41\x0E", {0x0E41}},  // one unit, not 'A' and another character
        {"\xB0\x06", {0x06B0}},  // the UTF-16 test comes before the GBK test
        {"\\\x0E", {0x005C, 0x000E}},
        {"C:\\\xB4\xC5\xC5\xCC\\a.TXT", units(u"C:\\磁盘\\a.TXT")},
        {"ab\xB0", {'a', 'b', 0x00B0}},  // lead byte cut off by the NUL
        {"", {}},
    };
    for (const Case& c : cases) {
        // 1001 units is room for the 1000-character limit plus the terminator.
        u16 out[1001];
        // The function returns its output pointer.
        EXPECT_EQ(path_to_unicode(c.gbk, out), out);
        EXPECT_EQ(units(out), c.expected) << c.gbk;
    }
}

TEST(PathToUnicode, LeadByteBeforeNulStopsThere) {
    // Bytes after the NUL would pair with the lead byte if it read on.
    const char text[] = {'x', (char)0xB0, 0, (char)0xA1, 'y', 0};
    u16 out[1001];
    path_to_unicode(text, out);
    EXPECT_EQ(units(out), (std::vector<u16>{'x', 0x00B0}));
}

// Input past 1000 characters is dropped: out[999] holds the last character, out[1000] the
// terminator, and the sentinel at out[1001] shows nothing was written beyond. In the GBK case,
// 1000 characters come from 2000 of the 2400 input bytes.
TEST(PathToUnicode, StopsAfterAThousandCharacters) {
    struct Case {
        std::string text;
        u16 unit;
    } cases[] = {
        {std::string(1200, 'a'), 'a'},
        {[] {
             std::string s;
             for (int i = 0; i < 1200; i++) s += "\xB0\xA1";
             return s;
         }(),
         0x554A},
    };
    for (const Case& c : cases) {
        u16 out[1002];
        out[1001] = 0xBEEF;
        path_to_unicode(c.text.c_str(), out);
        EXPECT_EQ(out[999], c.unit);
        EXPECT_EQ(out[1000], 0);
        EXPECT_EQ(out[1001], 0xBEEF);
    }
    u16 out[1001];
    std::string short_text(600, 'b');
    path_to_unicode(short_text.c_str(), out);
    // Text under the limit is kept whole, so all 600 units come back.
    EXPECT_EQ(utf16_length(out), 600u);
}

// byte_length counts bytes before the NUL, not characters: "\xB0\xA1z" is two characters but 3
// bytes.
TEST(GbkText, ByteLength) {
    EXPECT_EQ(byte_length(""), 0u);
    EXPECT_EQ(byte_length("usb_dest_file.rar"), 17u);
    EXPECT_EQ(byte_length("\xB0\xA1z"), 3u);
}

// out_bytes includes the terminator, and the return value is the byte count without it. "啊啊" in 4
// bytes keeps one pair plus the NUL, because the second pair would need 5; "啊" in 2 bytes gives an
// empty text, since a pair plus the NUL needs 3.
TEST(GbkText, FromLibraryText) {
    struct Case {
        std::u16string text;
        u32 out_bytes;
        std::string expected;
    } cases[] = {
        {u"啊A", 16, "\xB0\xA1" "A"},
        {u"磁盘\\x", 16, "\xB4\xC5\xC5\xCC\\x"},
        {u"a\u0E41b", 16, "a?b"},     // no GBK code
        {u"a😀b", 16, "a?b"},         // a surrogate pair is one character
        {u"a\xD800", 16, "a?"},       // unpaired surrogate
        {u"啊啊", 4, "\xB0\xA1"},     // never half a character
        {u"abc", 3, "ab"},
        {u"啊", 2, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        // The 0x7E fill shows any byte written at or past out_bytes.
        memset(out, 0x7E, sizeof out);
        u32 n = unicode_to_gbk_text(lp(c.text), out, c.out_bytes);
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_EQ(n, c.expected.size());
        // The sentinel can be checked only when out_bytes lies inside the 16-byte array.
        if (c.out_bytes < sizeof out) {
            EXPECT_EQ(out[c.out_bytes], 0x7E);
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8

TEST(Utf8, RoundTrips) {
    // utf8_to_utf16 must give the same units as the fixture's own conversion, and converting back
    // must return exactly strlen bytes and the same text.
    const char* texts[] = {
        "", "usb_dest_file.rar", "é", "磁盘\\文件.txt", "😀", "a😀b𝄞c", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
    };
    for (const char* t : texts) {
        u16 wide[64];
        int n = utf8_to_utf16(t, wide, 64);
        ASSERT_GE(n, 0) << t;
        EXPECT_EQ(units(wide), units(fixture::wide(t))) << t;
        char back[128];
        EXPECT_EQ(utf16_to_utf8(wide, back, sizeof back), (int)strlen(t));
        EXPECT_STREQ(back, t);
    }
    u16 wide[8];
    // A character above U+FFFF takes two units, a surrogate pair, so the returned count is 2.
    ASSERT_EQ(utf8_to_utf16("😀", wide, 8), 2);
    EXPECT_EQ(wide[0], 0xD83D);
    EXPECT_EQ(wide[1], 0xDE00);
}

TEST(Utf8, EveryCodePointRoundTrips) {
    // Every code point below 0x10000 is tried, then every 97th above it to keep the loop short:
    // after 0xFFFF come 0x10000, 0x10061 and so on. Surrogates are skipped because they have no
    // UTF-8 form. The zeroed 5-byte buffer keeps the encoding terminated.
    for (u32 cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char bytes[5] = {};
        u32 n = utf8_encode_one(cp, bytes);
        u32 back = 0;
        ASSERT_EQ(utf8_decode_one(bytes, &back), (int)n) << std::hex << cp;
        ASSERT_EQ(back, cp);
    }
}

TEST(Utf8, RefusesInvalidInput) {
    // Any invalid sequence fails the whole call, even after valid bytes as in "a\xBF".
    const char* bad[] = {
        "\x80",                  // lone continuation byte
        "a\xBF",
        "\xC0\x80",              // overlong NUL
        "\xC1\xBF",              // overlong
        "\xE0\x80\xAF",          // overlong '/'
        "\xF0\x8F\xBF\xBF",      // overlong U+FFFF
        "\xED\xA0\x80",          // encoded surrogate
        "\xF4\x90\x80\x80",      // beyond U+10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFF",
        "\xC3\x28",              // bad continuation
        "\xE4\xB8",              // cut short
        "abc\xF0\x9F\x98",
    };
    for (const char* b : bad) {
        // The output starts as 'A' so the test can see that a refusal empties it.
        u16 out[16] = {0x41, 0x41};
        EXPECT_EQ(utf8_to_utf16(b, out, 16), -1) << testing::PrintToString(b);
        EXPECT_EQ(out[0], 0);
    }
}

TEST(Utf8, BoundsOfTheOutput) {
    // units is the output capacity, terminator included: "abc" needs 4, and "😀" needs 3, its two
    // units plus the terminator. A capacity of 0 is refused even for the empty text.
    struct Case {
        const char* text;
        u32 units;
        int expected;
    } cases[] = {
        {"abc", 4, 3}, {"abc", 3, -1}, {"😀", 3, 2}, {"😀", 2, -1}, {"", 1, 0}, {"", 0, -1},
    };
    for (const Case& c : cases) {
        u16 out[8];
        // The sentinel sits at out[units] and must survive, so nothing is written past the
        // capacity.
        out[c.units < 8 ? c.units : 7] = 0xBEEF;
        EXPECT_EQ(utf8_to_utf16(c.text, out, c.units), c.expected) << c.text << " " << c.units;
        if (c.units < 8) {
            EXPECT_EQ(out[c.units], 0xBEEF);
        }
    }
    // Here the capacity is in bytes, terminator included: "中" needs 3 + 1 = 4 and "😀" needs 4 + 1
    // = 5. On refusal the output is emptied.
    struct Back {
        std::u16string text;
        u32 bytes;
        int expected;
    } backs[] = {
        {u"中", 4, 3}, {u"中", 3, -1}, {u"😀", 5, 4}, {u"😀", 4, -1}, {u"", 1, 0},
    };
    for (const Back& c : backs) {
        char out[8];
        out[c.bytes] = 0x7E;
        EXPECT_EQ(utf16_to_utf8(lp(c.text), out, c.bytes), c.expected);
        EXPECT_EQ(out[c.bytes], 0x7E);
        if (c.expected < 0) {
            EXPECT_EQ(out[0], 0);
        }
    }
}

// An unpaired surrogate becomes the three-byte replacement character and is not an error. A
// reversed pair gives two replacements, since neither half is paired.
TEST(Utf8, UnpairedSurrogatesBecomeReplacementCharacters) {
    struct Case {
        std::vector<u16> text;
        const char* expected;
    } cases[] = {
        {{0xD800, 0}, "\xEF\xBF\xBD"},
        {{0xDC00, 'a', 0}, "\xEF\xBF\xBD" "a"},
        {{'a', 0xD83D, 'b', 0}, "a\xEF\xBF\xBD" "b"},
        {{0xDE00, 0xD83D, 0}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_GE(utf16_to_utf8(c.text.data(), out, sizeof out), 0);
        EXPECT_STREQ(out, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Console

TEST(Console, PrintsGbkOnAGbkConsole) {
    // The UTF-8 text is printed as GBK bytes. A character GBK lacks becomes one '?', and the
    // two-byte overlong form becomes two, one per byte.
    ConsoleEncoding gbk(CONSOLE_GBK);
    struct Case {
        const char* utf8;
        std::string expected;
    } cases[] = {
        {"打开磁盘失败", "\xB4\xF2\xBF\xAA\xB4\xC5\xC5\xCC\xCA\xA7\xB0\xDC"},
        {"Z:\n", "Z:\n"},
        {"a😀b", "a?b"},     // beyond the code page
        {"a\xC0\x80z", "a??z"},  // invalid UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.utf8), c.expected) << c.utf8;

    // 2000 three-byte characters in must give 4000 GBK bytes out, so this length is printed
    // without being cut.
    std::string many;
    for (int i = 0; i < 2000; i++) many += "磁";
    std::string expected;
    for (int i = 0; i < 2000; i++) expected += "\xB4\xC5";
    EXPECT_EQ(printed(many.c_str()), expected);

    // console_printf formats first and converts after, so "%d" with 5 appears as the ASCII byte
    // between the GBK pairs.
    testing::internal::CaptureStdout();
    console_printf("运行 %d 次", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xD4\xCB\xD0\xD0\x20\x35\x20\xB4\xCE");
}

// On a UTF-8 console the bytes pass through unchanged, both for print and printf.
TEST(Console, PrintsUtf8OnAUtf8Console) {
    ConsoleEncoding utf8_console(CONSOLE_UTF8);
    EXPECT_EQ(printed("打开磁盘失败\n"), "打开磁盘失败\n");
    testing::internal::CaptureStdout();
    console_printf("%s:%u", "磁盘", 7u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "磁盘:7");
}

// 9000 bytes of input are cut, yet more than 4000 bytes come out. Every character is 3 bytes, so a
// length divisible by 3 and a valid UTF-8 decode show that no partial character is left at the
// end.
TEST(Console, LongPrintfIsCutAtACharacterBoundary) {
    ConsoleEncoding utf8_console(CONSOLE_UTF8);
    std::string many;
    for (int i = 0; i < 3000; i++) many += "中";
    testing::internal::CaptureStdout();
    console_printf("%s", many.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GT(out.size(), 4000u);
    EXPECT_EQ(out.size() % 3, 0u);
    u16 wide[4096];
    EXPECT_GE(utf8_to_utf16(out.c_str(), wide, 4096), 0);
}

// The return value is the unit count or -1. On a GBK console, user-defined codes, a lead byte cut
// off, a lone 0x80 and text with no room for its terminator are all refused, and a refusal empties
// the output.
TEST(Console, InputToLibraryText) {
    {
        ConsoleEncoding gbk(CONSOLE_GBK);
        struct Case {
            const char* text;
            u32 units;
            int expected;
        } cases[] = {
            {"\xB0\xA1" "A", 8, 2},
            {"Z", 8, 1},
            {"\xAA\xA1", 8, -1},  // user-defined code
            {"a\xB0", 8, -1},     // lead byte cut off
            {"\x80", 8, -1},
            {"abc", 3, -1},
        };
        for (const Case& c : cases) {
            u16 out[8] = {0x41};
            EXPECT_EQ(console_to_unicode(c.text, out, c.units), c.expected) << c.text;
            if (c.expected < 0) {
                EXPECT_EQ(out[0], 0);
            }
        }
        u16 out[8];
        console_to_unicode("\xB0\xA1" "A", out, 8);
        EXPECT_EQ(units(out), (std::vector<u16>{0x554A, 'A'}));
    }
    // On a UTF-8 console the input is read as UTF-8, so GBK bytes that are not valid UTF-8 are
    // refused.
    ConsoleEncoding utf8_console(CONSOLE_UTF8);
    u16 out[8];
    EXPECT_EQ(console_to_unicode("啊A", out, 8), 2);
    EXPECT_EQ(units(out), (std::vector<u16>{0x554A, 'A'}));
    EXPECT_EQ(console_to_unicode("\xB0\xA1", out, 8), -1);
}

TEST(Console, LibraryTextForPrinting) {
    // The capacity is in bytes with the terminator: "中中" needs 7, so 6 keeps only one character,
    // and "a😀" needs 1 + 4 + 1 = 6.
    struct Case {
        std::u16string text;
        u32 bytes;
        const char* expected;
    } cases[] = {
        {u"C:\\磁盘", 32, "C:\\磁盘"},
        {u"中中", 7, "中中"},
        {u"中中", 6, "中"},  // cut after the last whole character
        {u"a😀", 5, "a"},
        {u"a😀", 6, "a😀"},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(unicode_for_console(lp(c.text), out, c.bytes), out);
        EXPECT_STREQ(out, c.expected);
    }
}

// A GBK console shows a path whole only when GBK has every character and
// the part after the root takes at most 255 GBK bytes; a UTF-8 console shows
// any.
TEST(Console, PathsAGbkConsoleCannotShow) {
    // Each 中 takes 2 GBK bytes, so 127 of them plus 'a' make 255 bytes and are shown, while 128
    // make 256 and are not. The 255-letter ASCII name is exactly at the limit.
    const std::u16string chinese127(127, u'中'), chinese128(128, u'中');
    struct Case {
        std::u16string path;
        bool gbk, utf8;
    } cases[] = {
        {u"c:\\" + chinese127 + u"a", true, true},
        {u"c:\\" + chinese128, false, true},
        {u"c:\\" + std::u16string(255, u'a'), true, true},
        {u"c:\\a\\한국", false, true},
        {u"c:\\😀", false, true},
    };
    for (const Case& c : cases) {
        {
            ConsoleEncoding gbk(CONSOLE_GBK);
            EXPECT_EQ(console_can_show_path(lp(c.path.c_str())), c.gbk) << c.path.size();
        }
        ConsoleEncoding utf8(CONSOLE_UTF8);
        EXPECT_EQ(console_can_show_path(lp(c.path.c_str())), c.utf8) << c.path.size();
    }
}

// ---------------------------------------------------------------------------
// UTF-16 helpers

TEST(Utf16Text, BoundedCopyAndAppend) {
    // The capacity counts the terminator: 5 units plus the NUL fit in 6.
    u16 buf[6];
    EXPECT_TRUE(utf16_copy_bounded(lp(u"abcde"), buf, 6));
    EXPECT_EQ(units(buf), units(u"abcde"));
    // A refused copy leaves an empty text, and a capacity of 0 is refused even for the empty
    // source.
    EXPECT_FALSE(utf16_copy_bounded(lp(u"abcdef"), buf, 6));
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(utf16_copy_bounded(lp(u""), buf, 0));

    utf16_copy(lp(u"ab"), buf);
    // "ab" plus "cde" is 5 units plus the terminator, exactly 6.
    EXPECT_TRUE(utf16_append_bounded(buf, lp(u"cde"), 6));
    EXPECT_EQ(units(buf), units(u"abcde"));
    // Adding "f" would need 7 units; unlike a refused copy, a refused append leaves the text as it
    // was.
    EXPECT_FALSE(utf16_append_bounded(buf, lp(u"f"), 6));
    EXPECT_EQ(units(buf), units(u"abcde"));  // unchanged
    EXPECT_TRUE(utf16_append_bounded(buf, lp(u""), 6));
    // A destination with no terminator inside the capacity is refused.
    u16 full[3] = {'x', 'y', 'z'};
    // The destination's length is found first, so without a terminator inside the capacity even an
    // empty append fails.
    EXPECT_FALSE(utf16_append_bounded(full, lp(u""), 3));

    u16 big[16];
    utf16_copy(lp(u"C:\\"), big);
    utf16_append(big, lp(u"DIR"));
    EXPECT_EQ(units(big), units(u"C:\\DIR"));
    EXPECT_EQ(utf16_length(big), 6u);
    // The byte length is two bytes per unit with the terminator excluded: 6 units give 12.
    EXPECT_EQ(utf16_byte_length(big), 12u);
}

TEST(Utf16Text, CaseAndComparison) {
    // '{' follows 'z' and '`' precedes 'a', so they test the range's edges. U+0161 has the low
    // byte 0x61, which is 'a', and must still stay as it is.
    std::u16string mixed = u"abz{`AZ\u0161\u0141é";
    std::vector<u16> text(mixed.begin(), mixed.end());
    text.push_back(0);
    utf16_upper_ascii(text.data());
    // Only a-z change; units whose low byte is a letter stay as they are.
    EXPECT_EQ(units(text.data()), units(u"ABZ{`AZ\u0161\u0141é"));

    // Only ASCII letters fold: U+0161 and U+0141 have low bytes 'a' and 'A' yet are not equal.
    struct Case {
        std::u16string a, b;
        bool expected;
    } cases[] = {
        {u"readme.txt", u"README.TXT", true}, {u"abc", u"abcd", false}, {u"abcd", u"abc", false},
        {u"", u"", true}, {u"\u0161", u"\u0141", false}, {u"磁盘", u"磁盘", true},
    };
    for (const Case& c : cases) {
        // The strings are copied because the comparison upper-cases both of its arguments in
        // place, as the check below shows.
        std::u16string a = c.a, b = c.b;
        EXPECT_EQ(utf16_equal_nocase((u16*)a.data(), (u16*)b.data()), c.expected);
    }
    std::u16string a = u"x.txt", b = u"X.TXT";
    utf16_equal_nocase((u16*)a.data(), (u16*)b.data());
    EXPECT_EQ(a, u"X.TXT");  // both stay upper-cased

    // A whole unit must be 0x005C to count as a backslash.
    EXPECT_TRUE(has_backslash(lp(u"a\\b")));
    EXPECT_FALSE(has_backslash(lp(u"ab")));
    EXPECT_FALSE(has_backslash(lp(u"\u015C")));  // low byte 0x5C is no backslash
}

TEST(Utf16Text, ByteTexts) {
    u16 wide[8];
    // Each byte becomes one unit with no GBK pairing, so 0xB0 becomes U+00B0.
    widen_bytes("a\xB0z", wide);
    EXPECT_EQ(units(wide), (std::vector<u16>{'a', 0x00B0, 'z'}));
    // byte_append concatenates NUL-terminated byte texts; appending an empty text changes nothing.
    char bytes[16] = "usb_";
    byte_append(bytes, "dest");
    EXPECT_STREQ(bytes, "usb_dest");
    byte_append(bytes, "");
    EXPECT_STREQ(bytes, "usb_dest");
}

TEST(UpcaseTable, CommittedFileIsWhatTheGeneratorWrites) {
    SKIP_WITHOUT_PEERS();
    std::string generated = temp_path("upcase_table.cpp");
    // The system binary directories are added to the generator's search path before it runs.
    ASSERT_EQ(run("PATH=$PATH:/usr/sbin:/sbin python3 " +
                  sh(std::string(TRIFAT_SOURCE_DIR) + "/scripts/gen_upcase_table.py") + " " + sh(generated)),
              0);
    auto fresh = read_file(generated);
    auto committed = read_file(std::string(TRIFAT_SOURCE_DIR) + "/names/upcase_table.cpp");
    EXPECT_TRUE(fresh == committed) << "names/upcase_table.cpp differs from the generator's output";
    std::remove(generated.c_str());
}

TEST(UpcaseTable, ChecksumAndMappings) {
    // The committed compressed table must give the committed checksum over its UPCASE_TABLE_BYTES
    // bytes.
    EXPECT_EQ(upcase_table_checksum(upcase_table_compressed, UPCASE_TABLE_BYTES), UPCASE_TABLE_CHECKSUM);
    // upcase_unit maps a single unit through the table, so ÿ becomes U+0178. Units with no
    // one-unit upper case, such as ß, CJK characters and 0xFFFF, stay as they are.
    const struct {
        u16 unit, upper;
    } cases[] = {
        {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'},
        {0x00E9, 0x00C9},   // é
        {0x00E4, 0x00C4},   // ä
        {0x00FF, 0x0178},   // ÿ
        {0x00DF, 0x00DF},   // ß has no one-unit upper case
        {0x03B1, 0x0391},   // α
        {0x0451, 0x0401},   // ё
        {0xFF41, 0xFF21},   // fullwidth a
        {0x4E2D, 0x4E2D},   // 中
        {0xFFFF, 0xFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(upcase_unit(c.unit), c.upper) << std::hex << c.unit;
}

TEST(UpcaseTable, ExpandingRefusesATableThatRunsPastTheLastUnit) {
    // The expanded map holds UPCASE_MAP_UNITS units; the compressed input is little-endian 16-bit
    // units.
    std::vector<u16> map(UPCASE_MAP_UNITS);
    // A run of 0xFFFF identity units, then one more unit: 65,536 + 1.
    const u8 too_long[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x00, 0x41, 0x00};
    EXPECT_FALSE(upcase_expand(too_long, sizeof too_long, map.data()));
    // Three bytes cannot hold whole 16-bit units, so the input is refused.
    const u8 odd[] = {0x41, 0x00, 0x42};
    EXPECT_FALSE(upcase_expand(odd, sizeof odd, map.data()));
    // Unit 0 maps to 0 and unit 1 to 'A'. map[2] being 2 shows that units past the table's end map
    // to themselves.
    const u8 plain[] = {0x00, 0x00, 0x41, 0x00};  // 1 -> 'A'
    ASSERT_TRUE(upcase_expand(plain, sizeof plain, map.data()));
    EXPECT_EQ(map[1], 'A');
    EXPECT_EQ(map[2], 2);
}

// Comparison goes through the table, so é and É or Ä and ä match. "straße" and "STRASSE" do not,
// since ß maps only to itself and the lengths differ.
TEST(UpcaseTable, NamesCompareThroughTheTable) {
    EXPECT_TRUE(utf16_equal_upcase(p(u"caf\u00e9.txt"), p(u"CAF\u00c9.TXT")));
    EXPECT_TRUE(utf16_equal_upcase(p(u"\u00c4rger"), p(u"\u00e4RGER")));
    EXPECT_FALSE(utf16_equal_upcase(p(u"abc"), p(u"abcd")));
    EXPECT_FALSE(utf16_equal_upcase(p(u"stra\u00dfe"), p(u"STRASSE")));
}

// ---------------------------------------------------------------------------
// OEM code pages of 8.3 names

TEST(OemTable, CommittedFileIsWhatTheGeneratorWrites) {
    SKIP_WITHOUT_PEERS();
    std::string generated = temp_path("oem_table.cpp");
    ASSERT_EQ(run("python3 " + sh(std::string(TRIFAT_SOURCE_DIR) + "/scripts/gen_oem_tables.py") + " " + sh(generated)), 0);
    auto fresh = read_file(generated);
    auto committed = read_file(std::string(TRIFAT_SOURCE_DIR) + "/names/oem_table.cpp");
    EXPECT_TRUE(fresh == committed) << "names/oem_table.cpp differs from the generator's output";
    std::remove(generated.c_str());
}

namespace {

struct OemPage {
    // Every page a test selects must be served; the destructor puts back OEM_DEFAULT_CODEPAGE so
    // later tests start from it.
    explicit OemPage(u16 page) { EXPECT_TRUE(oem_set_codepage(page)); }
    ~OemPage() { oem_set_codepage(OEM_DEFAULT_CODEPAGE); }
};

}  // namespace

// Each byte that cannot be decoded becomes U+FFFD. A lead byte followed by a non-trail byte gives
// U+FFFD and the next byte is then read on its own, as in "\xD6" "1". The same bytes read
// differently under code pages 850 and 437.
TEST(OemCodePage, Decoding) {
    const struct {
        const char* what;
        u16 page;
        const char* bytes;
        std::u16string text;
    } cases[] = {
        {"GBK pairs", 936, "\xD6\xD0\xCE\xC4", u"中文"},
        {"ASCII between pairs", 936, "A\xD6\xD0" "B", u"A中B"},
        {"a lead byte at the end", 936, "AB\xD6", u"AB\uFFFD"},
        {"a lead byte before a byte that is no trail", 936, "\xD6" "1", u"\uFFFD" u"1"},
        {"0x80 and 0xFF stand alone", 936, "\x80\xFF", u"\uFFFD\uFFFD"},
        {"a pair the code page leaves unassigned", 936, "\xAA\xA1Z", u"\uFFFDZ"},
        {"code page 850", 850, "\x9DRE\x90\xE5", u"ØREÉÕ"},
        {"code page 437", 437, "\x9DRE\x90\xE5", u"¥REÉσ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OemPage page(c.page);
        u16 out[16];
        // The return value is the number of units written; units(out) also needs the terminator
        // the decoder writes.
        u32 n = oem_decode((const u8*)c.bytes, (u32)strlen(c.bytes), out);
        EXPECT_EQ(n, c.text.size());
        EXPECT_EQ(units(out), units(c.text));
    }
}

TEST(OemCodePage, Encoding) {
    const struct {
        u16 page;
        char16_t unit;
        std::string bytes;  // empty: the page has no code for it
    } cases[] = {
        {936, u'A', "A"},        {936, u'中', "\xD6\xD0"}, {936, u'é', "\xA8\xA6"}, {936, u'Ā', ""},
        {936, 0xD800, ""},       {850, u'é', "\x82"},      {850, u'Ø', "\x9D"},     {850, u'中', ""},
        {437, u'Ø', ""},         {437, u'σ', "\xE5"},      {437, u'¥', "\x9D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " U+" + std::to_string((unsigned)c.unit));
        OemPage page(c.page);
        u8 out[2];
        // oem_encode returns 0, 1 or 2 bytes, and 0 when the page has no code for the unit, a lone
        // surrogate included.
        u32 n = oem_encode(c.unit, out);
        EXPECT_EQ(std::string((const char*)out, n), c.bytes);
    }
}

TEST(OemCodePage, OnlyServedPagesAreChosen) {
    // OemPage starts at 850 and restores the default at the end, after the switch to 437 below.
    OemPage page(850);
    // A page that is not served is refused and leaves the current page in place, which is why 850
    // still reads back.
    for (u16 other : {0, 1252, 65001, 932}) EXPECT_FALSE(oem_set_codepage(other)) << other;
    EXPECT_EQ(oem_codepage(), 850);
    EXPECT_EQ(fs_set_oem_codepage(437), FS_OK);
    EXPECT_EQ(fs_set_oem_codepage(1252), FS_FAILED);
    EXPECT_EQ(oem_codepage(), 437);
}

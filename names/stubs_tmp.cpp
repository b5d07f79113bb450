// Temporary stand-ins until the names layer lands; removed with it.
#include <cstdarg>
#include <cstdio>

#include "names/names.h"

void console_print(const char* utf8) { fputs(utf8, stdout); }

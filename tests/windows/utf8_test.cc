// wideToUtf8, the conversion of every name and argument of the Windows
// build, against the system's own UTF-8 conversion (Windows, or Wine).
// Prints one line per case and exits 0 when every case holds, 1 otherwise.

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "utf8.h"
#include "win_api.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) ++failures;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
}

// out filled with garbage first: a failed conversion must leave it empty.
void expectConversion(const char* what, const wchar_t* wide, size_t outSize, bool converts,
                      const char* expected) {
    char out[kProcessNameSize];
    std::memset(out, 'x', sizeof out);
    bool converted = wideToUtf8(wide, out, outSize);
    expect(converted == converts && std::strcmp(out, expected) == 0, what);
}

}  // namespace

int main() {
    expectConversion("ASCII unchanged", L"nginx.exe", kProcessNameSize, true, "nginx.exe");
    expectConversion("fullwidth letters stay themselves", L"\xFF4E\xFF47\xFF49\xFF4E\xFF58.exe",
                     kProcessNameSize, true,
                     "\xEF\xBD\x8E\xEF\xBD\x87\xEF\xBD\x89\xEF\xBD\x8E\xEF\xBD\x98.exe");
    expectConversion("outside every code page", L"\x6728\x9A6C.exe", kProcessNameSize, true,
                     "\xE6\x9C\xA8\xE9\xA9\xAC.exe");
    expectConversion("a surrogate pair is one character", L"\xD83D\xDE00.exe", kProcessNameSize,
                     true, "\xF0\x9F\x98\x80.exe");
    expectConversion("a lone high surrogate is no name", L"a\xD83D.exe", kProcessNameSize, false,
                     "");
    expectConversion("a lone low surrogate is no name", L"a\xDE00.exe", kProcessNameSize, false,
                     "");
    expectConversion("too long for the buffer is no name, never cut short", L"abcdef.exe", 5,
                     false, "");

    // The longest name Tool Help hands out, 259 units, each taking 3 bytes.
    wchar_t longest[MAX_PATH];
    for (int i = 0; i < MAX_PATH - 1; ++i) longest[i] = 0xFFFD;
    longest[MAX_PATH - 1] = L'\0';
    char out[kProcessNameSize];
    bool converted = wideToUtf8(longest, out, sizeof out);
    char line[120];
    std::snprintf(line, sizeof line, "259 units of 3 bytes fit the name buffer: %u bytes of %u",
                  static_cast<unsigned>(std::strlen(out)), static_cast<unsigned>(sizeof out));
    expect(converted && std::strlen(out) == 777 && sizeof out == 778, line);

    std::printf("%s\n", failures == 0 ? "all cases passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

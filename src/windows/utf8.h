#ifndef PORTCHECK_WINDOWS_UTF8_H
#define PORTCHECK_WINDOWS_UTF8_H

#include <cstddef>

// Converts the NUL-terminated UTF-16 text wide into UTF-8 in out, NUL
// included, exactly: true when it did. A text that is not valid UTF-16 (a
// lone surrogate) or does not fit in outSize bytes gives false and an empty
// out; nothing is ever replaced, best-fitted or cut short.
bool wideToUtf8(const wchar_t* wide, char* out, size_t outSize);

#endif

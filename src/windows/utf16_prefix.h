#ifndef PORTCHECK_WINDOWS_UTF16_PREFIX_H
#define PORTCHECK_WINDOWS_UTF16_PREFIX_H

#include <cstddef>

// The number of UTF-16 units of wide, up to its NUL, before its first lone
// surrogate (a high surrogate not followed by a low one, or a low one not
// after a high one): the longest prefix that converts exactly to UTF-8.
// wchar_t holds one UTF-16 unit on Windows; wider ones elsewhere are read
// as units all the same.
size_t validUtf16Prefix(const wchar_t* wide);

#endif

#include "utf8.h"

#include <windows.h>

bool wideToUtf8(const wchar_t* wide, char* out, size_t outSize) {
    if (outSize == 0) return false;
    int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out,
                                      static_cast<int>(outSize), nullptr, nullptr);
    if (written <= 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

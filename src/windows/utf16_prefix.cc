#include "utf16_prefix.h"

namespace {

bool isHighSurrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

size_t validUtf16Prefix(const wchar_t* wide) {
    size_t length = 0;
    while (wide[length] != L'\0') {
        if (isHighSurrogate(wide[length])) {
            if (!isLowSurrogate(wide[length + 1])) break;
            length += 2;
        } else if (isLowSurrogate(wide[length])) {
            break;
        } else {
            ++length;
        }
    }
    return length;
}

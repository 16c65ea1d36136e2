// How much of a number argument the Windows entry converts: the part before
// its first lone surrogate, which atoi would have stopped at anyway.

#include "utf16_prefix.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf16PrefixTest, EndsAtTheFirstLoneSurrogateOrTheEnd) {
    struct Case {
        const char* what;
        const wchar_t* wide;
        size_t length;
    };
    const wchar_t highThenNothing[] = {L'4', L'0', 0xD800, 0};
    const wchar_t lowAlone[] = {L'4', L'0', 0xDC00, L'1', 0};
    const wchar_t pair[] = {L'4', 0xD83D, 0xDE00, L'1', 0};
    const wchar_t highThenHigh[] = {L'4', 0xD800, 0xD800, 0xDC00, 0};
    const wchar_t highThenDigit[] = {L'4', L'0', L'0', L'0', L'0', 0xDBFF, L'7', 0};
    const wchar_t loneFirst[] = {0xDFFF, L'8', L'0', 0};
    const Case cases[] = {
        {"a number", L"40000", 5},
        {"empty", L"", 0},
        {"a high surrogate at the end", highThenNothing, 2},
        {"a low surrogate alone", lowAlone, 2},
        {"a pair is valid", pair, 4},
        {"a high surrogate before another high", highThenHigh, 1},
        {"40000 and a high surrogate before a digit", highThenDigit, 5},
        {"a lone surrogate first", loneFirst, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(validUtf16Prefix(c.wide), c.length) << c.what;
}

}  // namespace

// The Windows entry point. The arguments are taken as Windows holds them,
// in UTF-16, and handed on in UTF-8, the encoding the process names are
// read in (process_list.cc), so that an allowed name matches its own
// program exactly whatever the ANSI code page holds. Output is UTF-8 too:
// as bytes to a pipe or a file, as text to a console (console_output.h).

#include <windows.h>

#include "command_line.h"
#include "console_output.h"
#include "utf16_prefix.h"
#include "utf8.h"

namespace {

// argument in UTF-8, taken from the process heap; nullptr when memory is
// short. A name that is not valid UTF-16 (a lone surrogate, which only a
// faulty caller passes) becomes the empty string, which matches no process.
// A number is read as atoi reads its leading characters, so only the part
// before its first lone surrogate is converted: "40000" and a lone
// surrogate check port 40000, not port 0.
char* utf8Of(HANDLE heap, const wchar_t* argument, bool number) {
    if (number) {
        int units = static_cast<int>(validUtf16Prefix(argument));
        int size = units == 0 ? 0 : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument,
                                                        units, nullptr, 0, nullptr, nullptr);
        auto* text = static_cast<char*>(HeapAlloc(heap, 0, static_cast<size_t>(size) + 1));
        if (text == nullptr) return nullptr;
        if (size > 0) {
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, units, text, size,
                                nullptr, nullptr);
        }
        text[size] = '\0';
        return text;
    }
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, nullptr, 0,
                                   nullptr, nullptr);
    size_t bytes = size > 0 ? static_cast<size_t>(size) : 1;
    auto* text = static_cast<char*>(HeapAlloc(heap, 0, bytes));
    if (text != nullptr) wideToUtf8(argument, text, bytes);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    HANDLE heap = GetProcessHeap();
    auto* arguments = static_cast<char**>(HeapAlloc(heap, HEAP_ZERO_MEMORY,
                                                    (static_cast<size_t>(argc) + 1) * sizeof(char*)));
    bool converted = arguments != nullptr;
    for (int i = 0; converted && i < argc; ++i) {
        // Arguments 1 to 4 are the numbers.
        arguments[i] = utf8Of(heap, argv[i], i >= 1 && i <= 4);
        converted = arguments[i] != nullptr;
    }

    int result;
    if (!converted) {
        result = runOutOfMemory();
    } else {
        ConsoleCapture capture;
        beginConsoleCapture(&capture);
        result = runCommandLine(argc, arguments);
        endConsoleCapture(&capture);
    }
    if (arguments != nullptr) {
        for (int i = 0; i < argc; ++i) {
            if (arguments[i] != nullptr) HeapFree(heap, 0, arguments[i]);
        }
        HeapFree(heap, 0, arguments);
    }
    return result;
}

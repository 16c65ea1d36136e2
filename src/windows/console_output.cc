#include "console_output.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kStandardOutput = 1;

// Appends everything the pipe delivers to capture->text until its writing
// end is closed. Memory that cannot be had drops the rest, never blocks the
// writer.
DWORD WINAPI drainPipe(void* argument) {
    auto* capture = static_cast<ConsoleCapture*>(argument);
    HANDLE heap = GetProcessHeap();
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(capture->pipeRead, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        if (capture->length + got > capture->capacity) {
            size_t capacity = 2 * (capture->length + got);
            void* grown = capture->text == nullptr
                              ? HeapAlloc(heap, 0, capacity)
                              : HeapReAlloc(heap, 0, capture->text, capacity);
            if (grown == nullptr) continue;
            capture->text = static_cast<char*>(grown);
            capture->capacity = capacity;
        }
        std::memcpy(capture->text + capture->length, chunk, got);
        capture->length += got;
    }
    return 0;
}

void writeToConsole(HANDLE console, const char* text, size_t length) {
    if (length == 0) return;
    int units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
    if (units <= 0) return;
    HANDLE heap = GetProcessHeap();
    auto* wide = static_cast<wchar_t*>(HeapAlloc(heap, 0, units * sizeof(wchar_t)));
    if (wide == nullptr) return;
    MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide, units);
    DWORD written = 0;
    WriteConsoleW(console, wide, static_cast<DWORD>(units), &written, nullptr);
    HeapFree(heap, 0, wide);
}

}  // namespace

void beginConsoleCapture(ConsoleCapture* capture) {
    std::memset(capture, 0, sizeof *capture);
    capture->savedOutput = -1;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) {
        return;
    }
    HANDLE pipeWrite;
    if (!CreatePipe(&capture->pipeRead, &pipeWrite, nullptr, 0)) return;
    int pipeOutput = _open_osfhandle(reinterpret_cast<intptr_t>(pipeWrite), _O_TEXT | _O_WRONLY);
    if (pipeOutput < 0) {
        CloseHandle(pipeWrite);
        CloseHandle(capture->pipeRead);
        return;
    }
    capture->reader = CreateThread(nullptr, 0, drainPipe, capture, 0, nullptr);
    std::fflush(stdout);
    capture->savedOutput = capture->reader != nullptr ? _dup(kStandardOutput) : -1;
    if (capture->savedOutput < 0 || _dup2(pipeOutput, kStandardOutput) != 0) {
        _close(pipeOutput);  // the reader then sees the end of the pipe
        if (capture->reader != nullptr) {
            WaitForSingleObject(capture->reader, INFINITE);
            CloseHandle(capture->reader);
        }
        if (capture->savedOutput >= 0) _close(capture->savedOutput);
        CloseHandle(capture->pipeRead);
        std::memset(capture, 0, sizeof *capture);
        capture->savedOutput = -1;
        return;
    }
    _close(pipeOutput);
    capture->captured = true;
}

void endConsoleCapture(ConsoleCapture* capture) {
    if (!capture->captured) return;
    std::fflush(stdout);
    // Puts the console back as standard output, which closes the pipe's last
    // writing end: the reader reaches the end and returns.
    // The runtime closed the console handle it had when the pipe took its
    // place; the console is reached through the copy it gets back.
    _dup2(capture->savedOutput, kStandardOutput);
    _close(capture->savedOutput);
    WaitForSingleObject(capture->reader, INFINITE);
    CloseHandle(capture->reader);
    CloseHandle(capture->pipeRead);
    auto console = reinterpret_cast<HANDLE>(_get_osfhandle(kStandardOutput));
    writeToConsole(console, capture->text, capture->length);
    if (capture->text != nullptr) HeapFree(GetProcessHeap(), 0, capture->text);
    capture->captured = false;
}

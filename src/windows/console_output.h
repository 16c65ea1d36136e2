#ifndef PORTCHECK_WINDOWS_CONSOLE_OUTPUT_H
#define PORTCHECK_WINDOWS_CONSOLE_OUTPUT_H

#include <windows.h>

// Standard output in UTF-8 shown right in a console. A console decodes the
// bytes a program writes by a code page of its own, and the C runtime may
// translate them again on the way; neither knows UTF-8 reliably. So while
// standard output is a console, what the program prints is collected
// through a pipe and written out as UTF-16 with WriteConsoleW at the end:
// no code page is looked at or changed. A pipe or a file gets the bytes as
// they are, untouched.
struct ConsoleCapture {
    bool captured;       // false: output goes straight on
    int savedOutput;     // C runtime descriptor of the console, while captured
    HANDLE pipeRead;
    HANDLE reader;       // the thread that drains the pipe into text
    char* text;
    size_t length;
    size_t capacity;
};

// Starts collecting standard output when it is a console. Without a
// console, or when the pipe cannot be set up, output goes straight on.
void beginConsoleCapture(ConsoleCapture* capture);

// Writes what was collected to the console and releases everything.
void endConsoleCapture(ConsoleCapture* capture);

#endif

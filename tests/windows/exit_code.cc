// Runs the command line that follows its own name and prints the exit code
// of that process as a Windows parent reads it with GetExitCodeProcess:
//
//   exit_code.exe portcheck.exe 1 2 3   ->  ...portcheck's output...
//                                           exit code 4294967295 (0xffffffff)
//
// In the command it runs, \uXXXX (four hex digits) stands for that UTF-16
// unit: a lone surrogate such as \uD800, which a faulty Windows caller can
// pass but no Linux caller can through Wine, which takes its arguments as
// UTF-8.
//
// Its own exit status is 0 when the command ran, 1 when it could not start.

#include <cstdio>
#include <cwchar>

#include <windows.h>

namespace {

// The command line less its first word (this exe), as Windows quotes it.
wchar_t* commandAfterOwnName(wchar_t* commandLine) {
    wchar_t* at = commandLine;
    if (*at == L'"') {
        ++at;
        while (*at != L'\0' && *at != L'"') ++at;
        if (*at == L'"') ++at;
    } else {
        while (*at != L'\0' && *at != L' ' && *at != L'\t') ++at;
    }
    while (*at == L' ' || *at == L'\t') ++at;
    return at;
}

int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Replaces each \uXXXX in text by its unit, in place.
void unescape(wchar_t* text) {
    wchar_t* out = text;
    for (const wchar_t* in = text; *in != L'\0';) {
        if (in[0] == L'\\' && in[1] == L'u') {
            int unit = 0;
            int digits = 0;
            while (digits < 4 && hexValue(in[2 + digits]) >= 0) {
                unit = unit * 16 + hexValue(in[2 + digits]);
                ++digits;
            }
            if (digits == 4) {
                *out++ = static_cast<wchar_t>(unit);
                in += 6;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = L'\0';
}

}  // namespace

int main() {
    wchar_t* command = commandAfterOwnName(GetCommandLineW());
    unescape(command);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        std::printf("cannot run the command: error %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::printf("exit code %lu (0x%08lx)\n", code, code);
    return 0;
}

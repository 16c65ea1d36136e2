// Runs the command line that follows its own name and prints the exit code
// of that process as a Windows parent reads it with GetExitCodeProcess:
//
//   exit_code.exe portcheck.exe 1 2 3   ->  ...portcheck's output...
//                                           exit code 4294967295 (0xffffffff)
//
// Its own exit status is 0 when the command ran, 1 when it could not start.

#include <cstdio>

#include <windows.h>

namespace {

// The command line less its first word (this exe), as Windows quotes it.
char* commandAfterOwnName(char* commandLine) {
    char* at = commandLine;
    if (*at == '"') {
        ++at;
        while (*at != '\0' && *at != '"') ++at;
        if (*at == '"') ++at;
    } else {
        while (*at != '\0' && *at != ' ' && *at != '\t') ++at;
    }
    while (*at == ' ' || *at == '\t') ++at;
    return at;
}

}  // namespace

int main() {
    char* command = commandAfterOwnName(GetCommandLineA());
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        std::printf("cannot run '%s': error %lu\n", command, GetLastError());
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

// A Windows Installer custom action that asks portcheck whether the ports
// of the service are free before anything is installed.
//
// The DLL carries portcheck.exe as its resource 1 (RT_RCDATA, see
// portcheck_action.rc). CheckPorts, the entry point the package's
// CustomAction table names, reads the instance settings from the
// installer's properties:
//
//   ZEL_PORT, HTTP_PORT, HTTPS_PORT  the base port of each block
//   INSTANCES                        the length of each block
//   ALLOWED_PROGRAMS                 the executable names that may hold the
//                                    ports, space-separated, a name with a
//                                    blank in double quotes
//
// checks them (each port a whole number from 1 to 65535, INSTANCES one of 1
// or more with each block ending by 65535, at least one allowed program:
// portcheck itself would read "four" as 0 and check nothing), failing the
// install with a message that names a wrong setting; then it
// unpacks portcheck.exe into a folder of its own under the temporary folder,
// runs it hidden with its output captured, and acts on its exit status: 0
// lets the install go on; every other answer fails it (ERROR_INSTALL_FAILURE)
// with a message that is written to the MSI log and shown as the install's
// error. 65535 (the port table could not be read this time) is asked again
// after a second, up to three times. Every line portcheck prints goes to the
// log as "portcheck: <line>".
//
// build.sh builds it with mingw-w64; README.md says how.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cwchar>
#include <string>

namespace {

const DWORD kTableUnreadable = 65535;
const DWORD kUsage = 0xFFFFFFFF;  // portcheck's -1
const int kRetries = 3;           // after the first run: four runs in all

// ---- the installer's session ------------------------------------------------

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    wchar_t empty[1] = L"";
    DWORD length = 0;
    if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return L"";
    std::wstring value(length + 1, L'\0');
    length = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(install, name, &value[0], &length) != ERROR_SUCCESS) return L"";
    value.resize(length);
    return value;
}

// Sends text as a message of kind (INSTALLMESSAGE_INFO: the log only;
// INSTALLMESSAGE_ERROR: the log and, with a user interface, an error box).
void tell(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
    MSIHANDLE record = MsiCreateRecord(0);
    if (record == 0) return;
    MsiRecordSetStringW(record, 0, text.c_str());
    MsiProcessMessage(install, kind, record);
    MsiCloseHandle(record);
}

void log(MSIHANDLE install, const std::wstring& text) {
    tell(install, INSTALLMESSAGE_INFO, text);
}

// Says why the install stops and makes the installer stop it.
UINT fail(MSIHANDLE install, const std::wstring& text) {
    log(install, L"portcheck: " + text);
    tell(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
    return ERROR_INSTALL_FAILURE;
}

// ---- portcheck.exe ----------------------------------------------------------

HMODULE thisDll() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&thisDll), &module);
    return module;
}

// Writes the carried portcheck.exe into a new folder under the temporary
// folder; its path into exe and the folder into folder. False when it cannot.
bool unpackPortcheck(std::wstring* folder, std::wstring* exe) {
    HMODULE module = thisDll();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));  // RT_RCDATA
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
    if (bytes == nullptr || size == 0) return false;

    wchar_t temp[MAX_PATH + 1];
    wchar_t unique[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, temp) == 0 || GetTempFileNameW(temp, L"pck", 0, unique) == 0) {
        return false;
    }
    // GetTempFileNameW made a file of that unique name; a folder takes its place.
    DeleteFileW(unique);
    if (!CreateDirectoryW(unique, nullptr)) return false;
    *folder = unique;
    *exe = *folder + L"\\portcheck.exe";

    HANDLE file = CreateFileW(exe->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(folder->c_str());
        return false;
    }
    DWORD written = 0;
    bool whole = WriteFile(file, bytes, size, &written, nullptr) && written == size;
    CloseHandle(file);
    if (!whole) {
        DeleteFileW(exe->c_str());
        RemoveDirectoryW(folder->c_str());
    }
    return whole;
}

// Runs commandLine hidden, with its standard output read through a pipe
// into output. Its exit status, or false when it could not be started.
bool runCaptured(const std::wstring& exe, std::wstring commandLine, std::string* output,
                 DWORD* exitStatus) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    bool started = CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    // Our copy of the write end must go, or the read below never sees its end.
    CloseHandle(writeEnd);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            output->append(buffer, got);
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        started = GetExitCodeProcess(process.hProcess, exitStatus) != 0;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return started;
}

// portcheck writes UTF-8 to a pipe, whatever the ANSI code page: a program
// name outside ASCII read with CP_ACP would reach the log as mojibake
// ("'æœ¨é©¬.exe'" for '木马.exe' under code page 1252).
std::wstring wide(const std::string& text) {
    if (text.empty()) return L"";
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0);
    std::wstring result(length, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0],
                        length);
    return result;
}

// The first line of portcheck's output, without its line end or the tab a
// failure line starts with.
std::wstring firstLine(const std::wstring& output) {
    std::wstring line = output.substr(0, output.find_first_of(L"\r\n"));
    return !line.empty() && line[0] == L'\t' ? line.substr(1) : line;
}

void logLines(MSIHANDLE install, const std::wstring& output) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find_first_of(L"\r\n", start);
        if (end == std::wstring::npos) end = output.size();
        std::wstring line = output.substr(start, end - start);
        if (!line.empty() && line[0] == L'\t') line.erase(0, 1);
        if (!line.empty()) log(install, L"portcheck: " + line);
        start = end + 1;
    }
}

// portcheck reads its numbers as C's atoi does and refuses no argument for
// what it says: INSTANCES=four would be 0, blocks of no ports, and it would
// answer 0 (free) having checked nothing. So the settings are checked here.
//
// The whole number text writes (digits only, leading zeros allowed), or -1
// when it is not one or is beyond any valid setting.
long wholeNumber(const std::wstring& text) {
    if (text.empty()) return -1;
    long value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return -1;
        value = value * 10 + (c - L'0');
        if (value > 999999) return -1;
    }
    return value;
}

// At least one name: some character that is neither a blank nor a quote.
bool namesAProgram(const std::wstring& allowed) {
    return allowed.find_first_not_of(L" \t\"") != std::wstring::npos;
}

const wchar_t kSetItElsewhere[] = L" Set it in the package or on the msiexec command line.";

std::wstring badSetting(const wchar_t* name, const std::wstring& text, const wchar_t* rule) {
    return std::wstring(L"The setting ") + name + L" is '" + text + L"': it must be " + rule +
           L"." + kSetItElsewhere;
}

std::wstring block(const wchar_t* kind, long first, long instances) {
    return std::wstring(kind) + L" ports " + std::to_wstring(first) + L"-" +
           std::to_wstring(first + instances - 1);
}

// portcheck's refusal line, with what the person at the machine can do: the
// line names the program, says <unknown>, or (Windows keeping the port)
// names no program at all.
std::wstring explainRefusal(const std::wstring& line) {
    if (line.find(L"blocked by application <unknown>. ") != std::wstring::npos) {
        return line + L" No program could be named: most often a connection that is closing,"
                      L" which Windows releases by itself within minutes. Wait a minute and"
                      L" install again. If the port stays taken, another program's socket holds"
                      L" it: an administrator can find that program with netstat -anoq.";
    }
    if (line.find(L"blocked by application '") != std::wstring::npos) {
        return line + L" Stop or reconfigure that program, or install with other ports.";
    }
    return line + L" Windows lets no program bind that port: most often it lies in an excluded"
                  L" port range, else a security product's rule denies it. Install with ports"
                  L" outside the ranges that this command lists, in a command prompt:"
                  L" netsh int ipv4 show excludedportrange protocol=tcp";
}

}  // namespace

extern "C" UINT __stdcall CheckPorts(MSIHANDLE install) {
    const wchar_t* const portNames[3] = {L"ZEL_PORT", L"HTTP_PORT", L"HTTPS_PORT"};
    const wchar_t* const kinds[3] = {L"zel+", L"HTTP", L"HTTPS"};
    long ports[3];
    for (int i = 0; i < 3; ++i) {
        const std::wstring text = property(install, portNames[i]);
        ports[i] = wholeNumber(text);
        if (ports[i] < 1 || ports[i] > 65535) {
            return fail(install, badSetting(portNames[i], text, L"a whole number from 1 to 65535"));
        }
    }
    const std::wstring instancesText = property(install, L"INSTANCES");
    const long instances = wholeNumber(instancesText);
    if (instances < 1) {
        return fail(install, badSetting(L"INSTANCES", instancesText, L"a whole number, 1 or more"));
    }
    for (int i = 0; i < 3; ++i) {
        if (ports[i] + instances - 1 > 65535) {
            return fail(install, L"The setting INSTANCES is '" + instancesText + L"': the " +
                                     kinds[i] + L" ports from " + portNames[i] + L" " +
                                     std::to_wstring(ports[i]) + L" would end at " +
                                     std::to_wstring(ports[i] + instances - 1) +
                                     L", past 65535." + kSetItElsewhere);
        }
    }
    const std::wstring allowed = property(install, L"ALLOWED_PROGRAMS");
    if (!namesAProgram(allowed)) {
        return fail(install, std::wstring(L"The setting ALLOWED_PROGRAMS is empty: it must name at"
                                          L" least one program (the service's own executable).") +
                                 kSetItElsewhere);
    }
    const std::wstring zelBlock = block(kinds[0], ports[0], instances);
    const std::wstring httpBlock = block(kinds[1], ports[1], instances);
    const std::wstring httpsBlock = block(kinds[2], ports[2], instances);

    std::wstring folder;
    std::wstring exe;
    if (!unpackPortcheck(&folder, &exe)) {
        return fail(install, L"Setup fault: portcheck.exe could not be unpacked.");
    }
    const std::wstring commandLine = L"\"" + exe + L"\" " + std::to_wstring(ports[0]) + L" " +
                                     std::to_wstring(ports[1]) + L" " + std::to_wstring(ports[2]) +
                                     L" " + std::to_wstring(instances) + L" " + allowed;
    bool ran = false;
    DWORD answer = 0;
    std::wstring output;
    for (int run = 1; run <= 1 + kRetries; ++run) {
        log(install, L"portcheck: checking " + zelBlock + L", " + httpBlock + L", " + httpsBlock +
                         L" (try " + std::to_wstring(run) + L")");
        std::string printed;
        ran = runCaptured(exe, commandLine, &printed, &answer);
        output = wide(printed);
        logLines(install, output);
        if (!ran || answer != kTableUnreadable || run > kRetries) break;
        log(install, L"portcheck: trying again in a second");
        Sleep(1000);
    }
    DeleteFileW(exe.c_str());
    RemoveDirectoryW(folder.c_str());

    // The settings are the package's own, or given on the msiexec command line.
    const std::wstring settings =
        L" Set other ports (ZEL_PORT, HTTP_PORT, HTTPS_PORT, INSTANCES) in the package or on the"
        L" msiexec command line.";
    if (!ran) return fail(install, L"Setup fault: portcheck.exe could not be started.");
    switch (answer) {
        case 0:
            log(install, L"portcheck: the ports are free");
            return ERROR_SUCCESS;
        case 1:
            return fail(install, L"The " + zelBlock + L" overlap the " + httpBlock + L"." + settings);
        case 2:
            return fail(install, L"The " + zelBlock + L" overlap the " + httpsBlock + L"." + settings);
        case 3:
            return fail(install, L"The " + httpBlock + L" overlap the " + httpsBlock + L"." + settings);
        case 10:
        case 20:
        case 30:
            return fail(install, explainRefusal(firstLine(output)));
        case kTableUnreadable:
            return fail(install, L"The ports could not be checked (" + firstLine(output) +
                                     L"). Try again later.");
        case kUsage:
            return fail(install, L"Setup fault: portcheck refused its command line (no allowed program?).");
        default:
            return fail(install, L"Setup fault: portcheck answered " + std::to_wstring(answer) + L".");
    }
}

#include "port_scan.h"

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

// A later range overrides an earlier one, so a port that two ranges share
// (possible only when the caller skipped the overlap check) takes the later
// range's code.
uint16_t rangeCode(uint32_t port, const PortRange& zelRange, const PortRange& httpRange,
                   const PortRange& httpsRange) {
    uint16_t code = 0;
    if (zelRange.contains(port)) code = 10;
    if (httpRange.contains(port)) code = 20;
    if (httpsRange.contains(port)) code = 30;
    return code;
}

bool isAllowed(const char* name, const char* const* allowedPrograms, uint32_t allowedCount) {
    for (uint32_t i = 0; i < allowedCount; ++i) {
        if (std::strcmp(name, allowedPrograms[i]) == 0) return true;
    }
    return false;
}

}  // namespace

void findProcessName(uint32_t processId, char (&name)[kProcessNameSize]) {
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    name[0] = '\0';

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;

    if (Process32First(snapshot, &entry)) {
        do {
            if (entry.th32ProcessID == processId) {
                // szExeFile is as long as name; the platform terminates it,
                // but the last byte is forced anyway.
                std::memcpy(name, entry.szExeFile, kProcessNameSize - 1);
                name[kProcessNameSize - 1] = '\0';
                break;
            }
        } while (Process32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
}

uint16_t checkPorts(PortRange zelRange, PortRange httpRange, PortRange httpsRange,
                    const char* const* allowedPrograms, uint32_t allowedCount) {
    HANDLE heap = GetProcessHeap();
    ULONG size = sizeof(MIB_TCPTABLE2);
    auto* table = static_cast<MIB_TCPTABLE2*>(HeapAlloc(heap, 0, size));
    if (table == nullptr) {
        std::printf("Error allocating memory\n");
        return kTableUnavailable;
    }

    ULONG answer = GetTcpTable2(table, &size, TRUE);
    if (answer == ERROR_INSUFFICIENT_BUFFER) {
        HeapFree(heap, 0, table);
        table = static_cast<MIB_TCPTABLE2*>(HeapAlloc(heap, 0, size));
        if (table == nullptr) {
            std::printf("Error allocating memory\n");
            return kTableUnavailable;
        }
    }
    // Asked again whatever the first answer was; a table that grew between
    // the two queries fails here rather than being read in part.
    answer = GetTcpTable2(table, &size, TRUE);
    if (answer != NO_ERROR) {
        std::printf("\tGetTcpTable2 failed with %d\n", static_cast<int>(answer));
        HeapFree(heap, 0, table);
        return kTableUnavailable;
    }

    // Rows run past the declared one-element array; index through a pointer.
    const MIB_TCPROW2* rows = table->table;
    uint16_t result = 0;
    for (DWORD i = 0; i < table->dwNumEntries && result == 0; ++i) {
        const MIB_TCPROW2& row = rows[i];
        if (row.dwOwningPid == 0) continue;

        uint32_t port = ntohs(static_cast<uint16_t>(row.dwLocalPort & 0xFFFF));
        uint16_t code = rangeCode(port, zelRange, httpRange, httpsRange);
        if (code == 0) continue;

        char name[kProcessNameSize];
        std::memset(name, 0, sizeof name);
        findProcessName(row.dwOwningPid, name);
        if (name[0] == '\0') {
            std::printf("Port %d blocked by application <unknown>. Cannot install.\n",
                        static_cast<int>(port));
            result = code;
        } else if (!isAllowed(name, allowedPrograms, allowedCount)) {
            std::printf("Port %d blocked by application '%s'. Cannot install.\n",
                        static_cast<int>(port), name);
            result = code;
        }
    }
    HeapFree(heap, 0, table);
    return result;
}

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

// The owners that were named and allowed earlier in this run, by pid. A
// refused owner ends the run, so only allowed ones are kept: a later row of
// the same pid passes without another snapshot. An open-addressing set of
// pids (0, never an owner that is looked up, marks a free slot) at most half
// full; it starts in the record itself and moves to the process heap when it
// outgrows that.
struct AllowedOwners {
    uint32_t* slots;
    uint32_t slotBits;  // 1 << slotBits slots
    uint32_t count;
    uint32_t firstSlots[32];
};

void startAllowedOwners(AllowedOwners* owners) {
    std::memset(owners->firstSlots, 0, sizeof owners->firstSlots);
    owners->slots = owners->firstSlots;
    owners->slotBits = 5;
    owners->count = 0;
}

void releaseAllowedOwners(AllowedOwners* owners) {
    if (owners->slots != owners->firstSlots) HeapFree(GetProcessHeap(), 0, owners->slots);
}

// Fibonacci hashing: the top bits of the product. Windows pids are
// multiples of 4, so the low bits would leave most slots unused.
uint32_t firstSlotOf(uint32_t pid, uint32_t slotBits) {
    return (pid * 2654435769u) >> (32 - slotBits);
}

// The slot that holds pid, or the free slot where it would go.
uint32_t* slotFor(uint32_t* slots, uint32_t slotBits, uint32_t pid) {
    uint32_t mask = (1u << slotBits) - 1;
    uint32_t at = firstSlotOf(pid, slotBits);
    while (slots[at] != 0 && slots[at] != pid) at = (at + 1) & mask;
    return &slots[at];
}

bool isKnownAllowed(const AllowedOwners* owners, uint32_t pid) {
    return *slotFor(owners->slots, owners->slotBits, pid) == pid;
}

// When the heap has no room for a larger set, pid is not kept and its later
// rows are looked up afresh, as each row would be without the set.
void rememberAllowed(AllowedOwners* owners, uint32_t pid) {
    if (2 * (owners->count + 1) > (1u << owners->slotBits)) {
        if (owners->slotBits == 31) return;
        uint32_t grownBits = owners->slotBits + 1;
        size_t grownBytes = (size_t{1} << grownBits) * sizeof(uint32_t);
        auto* grown = static_cast<uint32_t*>(HeapAlloc(GetProcessHeap(), 0, grownBytes));
        if (grown == nullptr) return;
        std::memset(grown, 0, grownBytes);
        for (uint32_t i = 0; i < (1u << owners->slotBits); ++i) {
            uint32_t kept = owners->slots[i];
            if (kept != 0) *slotFor(grown, grownBits, kept) = kept;
        }
        releaseAllowedOwners(owners);
        owners->slots = grown;
        owners->slotBits = grownBits;
    }
    *slotFor(owners->slots, owners->slotBits, pid) = pid;
    ++owners->count;
}

// One endpoint whose local port lies in a block with the given code: 0 when
// its owner is an allowed program, else the code, after printing the line.
uint16_t checkOwner(uint32_t processId, uint32_t port, uint16_t code,
                    const char* const* allowedPrograms, uint32_t allowedCount,
                    AllowedOwners* allowedOwners) {
    if (isKnownAllowed(allowedOwners, processId)) return 0;

    char name[kProcessNameSize];
    std::memset(name, 0, sizeof name);
    findProcessName(processId, name);
    if (name[0] == '\0') {
        std::printf("Port %d blocked by application <unknown>. Cannot install.\n",
                    static_cast<int>(port));
        return code;
    }
    if (!isAllowed(name, allowedPrograms, allowedCount)) {
        std::printf("Port %d blocked by application '%s'. Cannot install.\n",
                    static_cast<int>(port), name);
        return code;
    }
    rememberAllowed(allowedOwners, processId);
    return 0;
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
    AllowedOwners allowedOwners;
    startAllowedOwners(&allowedOwners);
    uint16_t result = 0;
    for (DWORD i = 0; i < table->dwNumEntries && result == 0; ++i) {
        const MIB_TCPROW2& row = rows[i];
        if (row.dwOwningPid == 0) continue;

        uint32_t port = ntohs(static_cast<uint16_t>(row.dwLocalPort & 0xFFFF));
        uint16_t code = rangeCode(port, zelRange, httpRange, httpsRange);
        if (code == 0) continue;

        result = checkOwner(row.dwOwningPid, port, code, allowedPrograms, allowedCount,
                            &allowedOwners);
    }
    releaseAllowedOwners(&allowedOwners);
    HeapFree(heap, 0, table);
    return result;
}

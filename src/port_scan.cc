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

namespace {

// Not an answer of the platform's: no buffer could be had for the table.
constexpr ULONG kNoMemory = ~static_cast<ULONG>(0);

// Takes table from the process heap and fills it with query's answer, in
// the two queries the platform's protocol asks for: one with room for a
// single row, then, after a buffer of the size it reported when that was
// too small, a second one whatever the first answered. A table that grew in
// between fails rather than being read in part. Returns the answer of the
// second query (kNoMemory when a buffer cannot be had), with *table holding
// the rows on NO_ERROR and nullptr otherwise; nothing is printed.
template <typename Table>
ULONG readTable(ULONG (*query)(Table*, ULONG*, BOOL), HANDLE heap, Table** table) {
    ULONG size = sizeof(Table);
    *table = static_cast<Table*>(HeapAlloc(heap, 0, size));
    if (*table == nullptr) return kNoMemory;

    ULONG answer = query(*table, &size, TRUE);
    if (answer == ERROR_INSUFFICIENT_BUFFER) {
        HeapFree(heap, 0, *table);
        *table = static_cast<Table*>(HeapAlloc(heap, 0, size));
        if (*table == nullptr) return kNoMemory;
    }
    answer = query(*table, &size, TRUE);
    if (answer != NO_ERROR) {
        HeapFree(heap, 0, *table);
        *table = nullptr;
    }
    return answer;
}

// Prints the line of a table that could not be read.
void reportTableFailure(const char* queryName, ULONG answer) {
    if (answer == kNoMemory) {
        std::printf("Error allocating memory\n");
    } else {
        std::printf("\t%s failed with %d\n", queryName, static_cast<int>(answer));
    }
}

// The unspecified address :: (a socket bound to every address, which on
// Windows may take IPv4 connections too) or an IPv4-mapped ::ffff:a.b.c.d:
// the IPv6 rows that hold an IPv4 port.
bool holdsIpv4Port(const MIB_TCP6ROW2& row) {
    const unsigned char* bytes = row.LocalAddr.u.Byte;
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return false;
    }
    bool unspecified = true;
    for (int i = 10; i < 16; ++i) unspecified = unspecified && bytes[i] == 0;
    return unspecified || (bytes[10] == 0xFF && bytes[11] == 0xFF);
}

// The owners that were named and allowed earlier in this run, by pid. A
// refused owner ends the run, so only allowed ones are kept: a later row of
// the same pid, in either table, passes without another snapshot. An
// open-addressing set of pids (0, never an owner that is looked up, marks a
// free slot) at most half full; it starts in the record itself and moves to
// the process heap when it outgrows that.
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

void releaseAllowedOwners(AllowedOwners* owners, HANDLE heap) {
    if (owners->slots != owners->firstSlots) HeapFree(heap, 0, owners->slots);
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
void rememberAllowed(AllowedOwners* owners, uint32_t pid, HANDLE heap) {
    if (2 * (owners->count + 1) > (1u << owners->slotBits)) {
        if (owners->slotBits == 31) return;
        uint32_t grownBits = owners->slotBits + 1;
        size_t grownBytes = (size_t{1} << grownBits) * sizeof(uint32_t);
        auto* grown = static_cast<uint32_t*>(HeapAlloc(heap, 0, grownBytes));
        if (grown == nullptr) return;
        std::memset(grown, 0, grownBytes);
        for (uint32_t i = 0; i < (1u << owners->slotBits); ++i) {
            uint32_t kept = owners->slots[i];
            if (kept != 0) *slotFor(grown, grownBits, kept) = kept;
        }
        releaseAllowedOwners(owners, heap);
        owners->slots = grown;
        owners->slotBits = grownBits;
    }
    *slotFor(owners->slots, owners->slotBits, pid) = pid;
    ++owners->count;
}

// The check of one endpoint, whichever table listed it: passed over when no
// process owns it or its port is in no range; otherwise its owner is named
// and compared with the allowed list, unless an earlier row of the same
// owner passed in this run. Returns 0 when it passes, else the range's code
// after printing the refusal line.
uint16_t checkEndpoint(DWORD owningPid, DWORD localPort, const PortRange& zelRange,
                       const PortRange& httpRange, const PortRange& httpsRange,
                       const char* const* allowedPrograms, uint32_t allowedCount,
                       AllowedOwners* allowedOwners, HANDLE heap) {
    if (owningPid == 0) return 0;

    uint32_t port = ntohs(static_cast<uint16_t>(localPort & 0xFFFF));
    uint16_t code = rangeCode(port, zelRange, httpRange, httpsRange);
    if (code == 0) return 0;
    if (isKnownAllowed(allowedOwners, owningPid)) return 0;

    char name[kProcessNameSize];
    std::memset(name, 0, sizeof name);
    findProcessName(owningPid, name);
    if (name[0] == '\0') {
        std::printf("Port %d blocked by application <unknown>. Cannot install.\n",
                    static_cast<int>(port));
        return code;
    }
    if (isAllowed(name, allowedPrograms, allowedCount)) {
        rememberAllowed(allowedOwners, owningPid, heap);
        return 0;
    }
    std::printf("Port %d blocked by application '%s'. Cannot install.\n", static_cast<int>(port),
                name);
    return code;
}

}  // namespace

uint16_t checkPorts(PortRange zelRange, PortRange httpRange, PortRange httpsRange,
                    const char* const* allowedPrograms, uint32_t allowedCount) {
    HANDLE heap = GetProcessHeap();
    MIB_TCPTABLE2* table = nullptr;
    ULONG answer = readTable(GetTcpTable2, heap, &table);
    if (answer != NO_ERROR) {
        reportTableFailure("GetTcpTable2", answer);
        return kTableUnavailable;
    }
    // Read before any row is looked at, so that both tables are pictures of
    // the same moment, or nearly. A system without IPv6 has no such table.
    MIB_TCP6TABLE2* table6 = nullptr;
    answer = readTable(GetTcp6Table2, heap, &table6);
    if (answer != NO_ERROR && answer != ERROR_NOT_SUPPORTED) {
        reportTableFailure("GetTcp6Table2", answer);
        HeapFree(heap, 0, table);
        return kTableUnavailable;
    }

    // Rows run past the declared one-element arrays; index through pointers.
    AllowedOwners allowedOwners;
    startAllowedOwners(&allowedOwners);
    uint16_t result = 0;
    const MIB_TCPROW2* rows = table->table;
    for (DWORD i = 0; i < table->dwNumEntries && result == 0; ++i) {
        result = checkEndpoint(rows[i].dwOwningPid, rows[i].dwLocalPort, zelRange, httpRange,
                               httpsRange, allowedPrograms, allowedCount, &allowedOwners,
                               heap);
    }
    if (table6 != nullptr) {
        const MIB_TCP6ROW2* rows6 = table6->table;
        for (DWORD i = 0; i < table6->dwNumEntries && result == 0; ++i) {
            if (!holdsIpv4Port(rows6[i])) continue;
            result = checkEndpoint(rows6[i].dwOwningPid, rows6[i].dwLocalPort, zelRange,
                                   httpRange, httpsRange, allowedPrograms, allowedCount,
                                   &allowedOwners, heap);
        }
        HeapFree(heap, 0, table6);
    }
    releaseAllowedOwners(&allowedOwners, heap);
    HeapFree(heap, 0, table);
    return result;
}

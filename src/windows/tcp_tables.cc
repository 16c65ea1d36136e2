// visitBlockEndpoints on Windows: the system's IPv4 and IPv6 TCP tables,
// each read from the process heap in the two queries of the IP Helper's
// protocol (from the start again when it changed under them), and their
// rows whose local port lies in a block handed to the core one by one,
// each with its owning process id. Owners are handed out unnamed: the core
// names them through nameOwner (process_names.cc) unless it let the same
// pid through earlier in the run.

#include <cstdint>

#include "platform.h"
#include "win_api.h"

namespace {

// The size of the second query's buffer when the first reported size
// bytes: room for the rows that may arrive between the two queries. How
// many do depends on how fast connections come and go and on how long the
// first query took, and that time grows with the table (the system copies
// every row; Wine reads and attributes each one): so the room grows with
// the table too. Under Wine 8, with 100 connections a second piling up in
// TIME_WAIT (scripts/wine_churn.py), a query of some 3,500 rows took about
// 5 s, in which some 500 rows, 15 % of the table, arrived; a quarter covers
// that with room to spare, for a quarter more memory, and 32 rows at the
// least cover a small table on a busy machine. A table that outgrew even
// that fails the second query.
template <typename Table>
ULONG withHeadroom(ULONG size) {
    constexpr ULONG kRowSize = sizeof(Table::table[0]);
    ULONG room = size / 4 + 32 * kRowSize;
    return size > ~static_cast<ULONG>(0) - room ? size : size + room;
}

// The answer of a second query whose table changed while it was read: 122
// when rows arrived past the headroom, and 14 from Wine when its own read
// of the table failed as the table changed under it (on Windows 14 means
// out of memory; read again, it is answered again or the read succeeds).
bool changedUnderTheRead(ULONG answer) {
    constexpr ULONG kWineTableChanged = 14;
    return answer == ERROR_INSUFFICIENT_BUFFER || answer == kWineTableChanged;
}

// How many times a table is read from the start when it changed under the
// read. Under churn a read is spoiled by a moment's arrivals, not by a
// trend: under Wine 8 with steady churn 1 read in 20 to 1 in 10 was, so
// that three reads in a row leave about 1 in 1,000 to 1 in 10,000. A
// fourth would add little and cost as much as a read: the time grows with
// the table, to minutes under Wine with tens of thousands of rows, and the
// tool must answer within a few reads' time. A table that outgrew its headroom three times in a row
// belongs to a machine whose connections come faster than it is read:
// 65535 is then the honest answer. The reads follow one another at once;
// churn does not stop for a pause.
constexpr int kReads = 3;

// Takes table from the process heap and fills it with query's answer, in
// the two queries the platform's protocol asks for: one with room for a
// single row, which reports the size the table needs; then, whatever that
// answered, a second one into a buffer of that size with headroom (at
// least a row's buffer's: Wine reports 4 bytes for an empty table). A
// table that outgrew the headroom in between fails the second query rather
// than being read in part. Returns the answer of the second query
// (kOutOfMemory when a buffer cannot be had), with *table holding the rows
// on NO_ERROR and nullptr otherwise.
template <typename Table>
ULONG readTableOnce(ULONG (*query)(Table*, ULONG*, BOOL), HANDLE heap, Table** table) {
    ULONG size = sizeof(Table);
    *table = static_cast<Table*>(HeapAlloc(heap, 0, size));
    if (*table == nullptr) return kOutOfMemory;

    query(*table, &size, TRUE);
    HeapFree(heap, 0, *table);
    size = withHeadroom<Table>(size < sizeof(Table) ? sizeof(Table) : size);
    *table = static_cast<Table*>(HeapAlloc(heap, 0, size));
    if (*table == nullptr) return kOutOfMemory;
    ULONG answer = query(*table, &size, TRUE);
    if (answer != NO_ERROR) {
        HeapFree(heap, 0, *table);
        *table = nullptr;
    }
    return answer;
}

// The table read whole, from the start again while it changed under the
// read, up to kReads reads; the answer of the last read.
template <typename Table>
ULONG readTable(ULONG (*query)(Table*, ULONG*, BOOL), HANDLE heap, Table** table) {
    ULONG answer = readTableOnce(query, heap, table);
    for (int read = 1; read < kReads && changedUnderTheRead(answer); ++read) {
        answer = readTableOnce(query, heap, table);
    }
    return answer;
}

bool isUnspecified(const MIB_TCP6ROW2& row) {
    for (unsigned char byte : row.LocalAddr.u.Byte) {
        if (byte != 0) return false;
    }
    return true;
}

// The unspecified address :: (a socket bound to every address, which on
// Windows may take IPv4 connections too) or an IPv4-mapped ::ffff:a.b.c.d:
// the IPv6 rows that hold an IPv4 port.
bool holdsIpv4Port(const MIB_TCP6ROW2& row) {
    const unsigned char* bytes = row.LocalAddr.u.Byte;
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return false;
    }
    return isUnspecified(row) || (bytes[10] == 0xFF && bytes[11] == 0xFF);
}

struct Walk {
    const PortBlocks& blocks;
    EndpointVisitor visit;
    void* context;
};

// One row of either table: passed over when no process owns it (pid 0:
// TIME_WAIT, or an endpoint no process holds) or its port is in no block;
// otherwise handed to the core with its owner, unnamed. Returns the core's
// answer, 0 to go on.
// By Windows' documented rules for sharing an address, a bind of
// 0.0.0.0:P with default options, the probe's and a typical server's,
// fails beside a socket bound to the wildcard address (0.0.0.0, or [::],
// which may be dual-mode), whatever its options, state or user, and
// succeeds beside one bound to a specific address, listening or not: only
// a wildcard row stops it.
uint16_t visitRow(const Walk& walk, DWORD owningPid, DWORD localPort, bool wildcardAddress) {
    if (owningPid == 0) return 0;
    uint16_t port = ntohs(static_cast<uint16_t>(localPort & 0xFFFF));
    if (!portInBlocks(walk.blocks, port)) return 0;
    EndpointOwner owner{owningPid, 0, nullptr};
    return walk.visit(BlockEndpoint{port, &owner, 1, wildcardAddress}, walk.context);
}

}  // namespace

bool visitBlockEndpoints(const PortBlocks& blocks, EndpointVisitor visit, void* context,
                         uint16_t* stopCode, PlatformFailure* failure) {
    HANDLE heap = GetProcessHeap();
    Walk walk{blocks, visit, context};
    *stopCode = 0;
    MIB_TCPTABLE2* table = nullptr;
    ULONG answer = readTable(GetTcpTable2, heap, &table);
    if (answer != NO_ERROR) {
        *failure = PlatformFailure{"GetTcpTable2", answer};
        return false;
    }
    // Rows run past the declared one-element arrays; index through pointers.
    const MIB_TCPROW2* rows = table->table;
    for (DWORD i = 0; i < table->dwNumEntries && *stopCode == 0; ++i) {
        *stopCode = visitRow(walk, rows[i].dwOwningPid, rows[i].dwLocalPort,
                             rows[i].dwLocalAddr == 0);
    }
    HeapFree(heap, 0, table);
    // A refusal among the IPv4 rows holds whatever the IPv6 table says, so
    // that table is read only when the walk goes on: churn on IPv6 addresses
    // cannot spoil an answer already found. A system without IPv6 has no
    // such table.
    if (*stopCode != 0) return true;

    MIB_TCP6TABLE2* table6 = nullptr;
    answer = readTable(GetTcp6Table2, heap, &table6);
    if (answer == ERROR_NOT_SUPPORTED) return true;
    if (answer != NO_ERROR) {
        *failure = PlatformFailure{"GetTcp6Table2", answer};
        return false;
    }
    const MIB_TCP6ROW2* rows6 = table6->table;
    for (DWORD i = 0; i < table6->dwNumEntries && *stopCode == 0; ++i) {
        if (holdsIpv4Port(rows6[i])) {
            *stopCode = visitRow(walk, rows6[i].dwOwningPid, rows6[i].dwLocalPort,
                                 isUnspecified(rows6[i]));
        }
    }
    HeapFree(heap, 0, table6);
    return true;
}

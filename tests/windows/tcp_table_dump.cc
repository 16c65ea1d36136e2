// Prints the system's IPv4 and IPv6 TCP tables as GetTcpTable2 and
// GetTcp6Table2 give them, one row a line, for the Wine tests to see which
// rows the system lists and with which owning process id:
//
//   tcp_table_dump.exe
//   v4 127.0.0.1:45008 0.0.0.0:0 state 2 pid 32
//   v6 [::]:45008 [::]:0 state 2 pid 0
//   ...
//   v4 rows 3, v6 rows 1
//
// A table that cannot be read gives "v4 failed with N" (or v6) and exit
// status 1.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Calls query(table, &size, TRUE) until the buffer is big enough; the table
// or nullptr, with *answer the last answer.
template <typename Table, typename Query>
Table* readTable(Query query, ULONG* answer) {
    ULONG size = sizeof(Table);
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto* table = static_cast<Table*>(std::malloc(size));
        if (table == nullptr) {
            *answer = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        *answer = query(table, &size, TRUE);
        if (*answer == NO_ERROR) return table;
        std::free(table);
        if (*answer != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    }
    return nullptr;
}

}  // namespace

int main() {
    ULONG answer = 0;
    MIB_TCPTABLE2* v4 = readTable<MIB_TCPTABLE2>(GetTcpTable2, &answer);
    if (v4 == nullptr) {
        std::printf("v4 failed with %lu\n", answer);
        return 1;
    }
    for (DWORD i = 0; i < v4->dwNumEntries; ++i) {
        const MIB_TCPROW2& row = v4->table[i];
        char local[INET_ADDRSTRLEN] = "?";
        char remote[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &row.dwLocalAddr, local, sizeof local);
        inet_ntop(AF_INET, &row.dwRemoteAddr, remote, sizeof remote);
        std::printf("v4 %s:%u %s:%u state %lu pid %lu\n", local, ntohs(row.dwLocalPort & 0xFFFF),
                    remote, ntohs(row.dwRemotePort & 0xFFFF), static_cast<unsigned long>(row.dwState),
                    row.dwOwningPid);
    }
    MIB_TCP6TABLE2* v6 = readTable<MIB_TCP6TABLE2>(GetTcp6Table2, &answer);
    if (v6 == nullptr) {
        std::printf("v6 failed with %lu\n", answer);
        std::free(v4);
        return 1;
    }
    for (DWORD i = 0; i < v6->dwNumEntries; ++i) {
        const MIB_TCP6ROW2& row = v6->table[i];
        char local[INET6_ADDRSTRLEN] = "?";
        char remote[INET6_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET6, &row.LocalAddr, local, sizeof local);
        inet_ntop(AF_INET6, &row.RemoteAddr, remote, sizeof remote);
        std::printf("v6 [%s]:%u [%s]:%u state %lu pid %lu\n", local,
                    ntohs(row.dwLocalPort & 0xFFFF), remote, ntohs(row.dwRemotePort & 0xFFFF),
                    static_cast<unsigned long>(row.State), row.dwOwningPid);
    }
    std::printf("v4 rows %lu, v6 rows %lu\n", v4->dwNumEntries, v6->dwNumEntries);
    std::free(v6);
    std::free(v4);
    return 0;
}

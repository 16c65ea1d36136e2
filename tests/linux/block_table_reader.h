#ifndef PORTCHECK_TESTS_LINUX_BLOCK_TABLE_READER_H
#define PORTCHECK_TESTS_LINUX_BLOCK_TABLE_READER_H

// The one way the Linux machine tests read the adapter's table: the
// endpoints of some blocks, each with its holders, copied out of the
// adapter's records.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "linux/block_endpoints.h"

struct TableOwner {
    uint32_t pid;
    uint64_t startTime;
    std::string name;
};

struct TableRow {
    linux_platform::SocketRecord socket;
    std::vector<TableOwner> owners;  // empty: no process holds it
};

struct TableRead {
    bool read = false;
    linux_platform::ReadFailure failure{0, 0, nullptr};
    std::vector<TableRow> rows;  // the endpoints handed out, in their order
    std::vector<TableRow> unheld;  // the rows of the blocks no process holds
};

inline TableRead readTable(const PortBlocks& blocks) {
    TableRead table;
    linux_platform::BlockTable read;
    table.read = linux_platform::readBlockTable(blocks, &read, &table.failure);
    if (table.read) {
        std::vector<bool> handedOut(read.sockets.count, false);
        for (size_t i = 0; i < read.count; ++i) {
            uint32_t row = read.order[i];
            handedOut[row] = true;
            TableRow copy{read.sockets.items[row], {}};
            for (uint32_t k = 0; k < read.owners.ownerCount[row]; ++k) {
                const EndpointOwner& owner = read.owners.owners[read.owners.firstOwner[row] + k];
                copy.owners.push_back({owner.pid, owner.startTime, owner.name});
            }
            table.rows.push_back(copy);
        }
        for (size_t row = 0; row < read.sockets.count; ++row) {
            if (!handedOut[row]) table.unheld.push_back({read.sockets.items[row], {}});
        }
    }
    return table;
}

// The blocks of one port each, or of every port.
inline PortBlocks blocksOf(uint16_t zel, uint16_t http = 0, uint16_t https = 0) {
    auto one = [](uint16_t port) { return port ? PortRange(port, port) : PortRange(1, 0); };
    return PortBlocks{one(zel), one(http), one(https)};
}

inline PortBlocks everyPort() {
    return PortBlocks{PortRange(0, 65535), PortRange(1, 0), PortRange(1, 0)};
}

// The rows whose local address and port are address:port (address in host
// order).
inline std::vector<TableRow> rowsAt(const std::vector<TableRow>& rows, uint32_t address,
                                    uint16_t port) {
    std::vector<TableRow> found;
    for (const TableRow& row : rows) {
        if (row.socket.localAddr == htonl(address) && row.socket.localPort == port) {
            found.push_back(row);
        }
    }
    return found;
}

// Empty when rows are in (local address, local port, remote address, remote
// port) order, each address read byte by byte as a number; otherwise names
// the first pair out of order.
inline std::string orderFault(const std::vector<TableRow>& rows) {
    auto number = [](uint32_t address, uint16_t port) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
        uint64_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | bytes[i];
        return value << 16 | port;
    };
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& a = rows[i - 1].socket;
        const auto& b = rows[i].socket;
        uint64_t la = number(a.localAddr, a.localPort), lb = number(b.localAddr, b.localPort);
        uint64_t ra = number(a.remoteAddr, a.remotePort), rb = number(b.remoteAddr, b.remotePort);
        if (la > lb || (la == lb && ra > rb)) {
            return "rows " + std::to_string(i - 1) + " and " + std::to_string(i) + " out of order";
        }
    }
    return "";
}

#endif

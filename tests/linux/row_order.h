#ifndef PORTCHECK_TESTS_LINUX_ROW_ORDER_H
#define PORTCHECK_TESTS_LINUX_ROW_ORDER_H

// The order GetTcpTable2 promises, checked independently of the layer's own
// conversions; shared by the sort's table tests and the machine's table tests.

#include <cstdint>
#include <cstring>
#include <string>

#include "platform.h"

// A row's address and port as the numbers they read as, taken byte by byte
// from memory, independent of the layer's own conversions.
inline uint64_t numberOf(DWORD address, DWORD port) {
    unsigned char a[4], p[2];
    std::memcpy(a, &address, 4);
    uint16_t low = static_cast<uint16_t>(port);
    std::memcpy(p, &low, 2);
    uint64_t value = 0;
    for (unsigned char byte : a) value = value << 8 | byte;
    for (unsigned char byte : p) value = value << 8 | byte;
    return value;
}

// Empty when rows are in (local address, local port, remote address, remote
// port) order; otherwise names the first pair out of order.
inline std::string orderFault(const MIB_TCPROW2* rows, size_t count) {
    for (size_t i = 1; i < count; ++i) {
        uint64_t la = numberOf(rows[i - 1].dwLocalAddr, rows[i - 1].dwLocalPort);
        uint64_t lb = numberOf(rows[i].dwLocalAddr, rows[i].dwLocalPort);
        uint64_t ra = numberOf(rows[i - 1].dwRemoteAddr, rows[i - 1].dwRemotePort);
        uint64_t rb = numberOf(rows[i].dwRemoteAddr, rows[i].dwRemotePort);
        if (la > lb || (la == lb && ra > rb)) return "rows " + std::to_string(i - 1) + " and " +
                                                     std::to_string(i) + " out of order";
    }
    return "";
}

#endif

#ifndef PORTCHECK_PORT_SCAN_H
#define PORTCHECK_PORT_SCAN_H

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "port_range.h"

// Room for an executable file name and its NUL as the platform's process
// entry carries it: 259 bytes on Linux; on Windows 259 UTF-16 units in
// UTF-8, up to 777 bytes.
constexpr size_t kProcessNameSize = sizeof(PROCESSENTRY32::szExeFile);

// Check results besides 0 and the range codes 10, 20 and 30.
constexpr uint16_t kTableUnavailable = 65535;

// Reads the IPv4 and then the IPv6 TCP endpoint table (of the IPv6 rows
// only those on :: or an IPv4-mapped address, which hold an IPv4 port) and
// refuses the first endpoint, in that order, whose local port lies in a
// range and whose owner is not one of the allowedCount names in
// allowedPrograms (compared byte for byte). Prints at most one line;
// returns 0, 10, 20, 30 or kTableUnavailable.
uint16_t checkPorts(PortRange zelRange, PortRange httpRange, PortRange httpsRange,
                    const char* const* allowedPrograms, uint32_t allowedCount);

// Fills name with the executable file name of process processId, taken from
// a fresh process snapshot, or leaves it empty when the process cannot be
// named.
void findProcessName(uint32_t processId, char (&name)[kProcessNameSize]);

#endif

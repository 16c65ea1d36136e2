#ifndef PORTCHECK_PORT_SCAN_H
#define PORTCHECK_PORT_SCAN_H

#include <cstdint>

#include "port_range.h"

// Check results besides 0 and the range codes 10, 20 and 30.
constexpr uint16_t kTableUnavailable = 65535;

// Asks the platform for the endpoints that hold a port of the three ranges
// and refuses the first one, in the platform's table order, that a process
// outside the allowedCount names of allowedPrograms (compared byte for byte)
// holds. When every endpoint passes, binds each port of the ranges that no
// allowed program holds, zel+ first, ascending, and refuses the first that
// cannot be bound. Prints at most one line; returns 0, 10, 20, 30 or
// kTableUnavailable.
uint16_t checkPorts(PortRange zelRange, PortRange httpRange, PortRange httpsRange,
                    const char* const* allowedPrograms, uint32_t allowedCount);

#endif

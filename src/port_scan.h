#ifndef PORTCHECK_PORT_SCAN_H
#define PORTCHECK_PORT_SCAN_H

#include <cstdint>

#include "platform.h"
#include "port_range.h"

// The answer of a check that could not be made: the endpoints could not be
// read, the bind probe could not be made, or memory ran out. It says nothing
// of the ports.
constexpr uint16_t kCheckFailed = 65535;

// Asks the platform for the endpoints that hold a port of the three ranges
// and refuses the first one, in the platform's table order, that a process
// outside the allowedCount names of allowedPrograms (compared byte for byte)
// holds. When every endpoint passes, binds each port of the ranges that no
// allowed program holds, zel+ first, ascending, and refuses the first that
// cannot be bound. Prints at most one line; returns 0, 10, 20, 30 or
// kCheckFailed.
uint16_t checkPorts(PortRange zelRange, PortRange httpRange, PortRange httpsRange,
                    const char* const* allowedPrograms, uint32_t allowedCount);

// The line of a failure that makes the check answer kCheckFailed: "Error
// allocating memory" for kOutOfMemory, else a tab and "<call> failed with
// <code>".
void printFailure(const PlatformFailure& failure);

#endif

#ifndef PORTCHECK_COMMAND_LINE_H
#define PORTCHECK_COMMAND_LINE_H

#include <cstdint>

// Reads a number the way atoi does (leading white space, one sign, decimal
// digits up to the first non-digit, 0 when there are none), saturated at the
// 32-bit signed limits, then cut to its low 16 bits.
uint16_t convertNumber(const char* text);

// The whole run: usage text and -1 when fewer than four numbers and one
// allowed program are given, 1/2/3 when two port blocks overlap, otherwise
// the result line and the check result.
int runCommandLine(int argc, const char* const* argv);

// The run when there is no memory even to take the arguments in: the
// check's out-of-memory line and the result line of 65535, which it returns.
int runOutOfMemory();

#endif

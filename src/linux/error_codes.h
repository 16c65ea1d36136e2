#ifndef PORTCHECK_LINUX_ERROR_CODES_H
#define PORTCHECK_LINUX_ERROR_CODES_H

// The one place where what the kernel says (an errno value) becomes the
// error code a failure line of the check gives: the code the Windows build
// would give for the same trouble, so that an installer reads one table.

#include <cstdint>

namespace linux_platform {

constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;

// ENOMEM, ENOBUFS: ERROR_NOT_ENOUGH_MEMORY (8).
// EMFILE, ENFILE: ERROR_TOO_MANY_OPEN_FILES (4).
// EPROTONOSUPPORT, EAFNOSUPPORT, ENOENT (no sock_diag for TCP in this
// kernel): ERROR_NOT_SUPPORTED (50).
// EACCES, EPERM (the interface is there but refused): ERROR_ACCESS_DENIED (5).
// Anything else: ERROR_GEN_FAILURE (31).
uint32_t tableErrorOf(int error);

}  // namespace linux_platform

#endif

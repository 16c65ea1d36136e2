#include "linux/error_codes.h"

#include <cerrno>

namespace linux_platform {

uint32_t tableErrorOf(int error) {
    switch (error) {
        case ENOMEM:
        case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EPROTONOSUPPORT:
        case EAFNOSUPPORT:
        case ENOENT: return ERROR_NOT_SUPPORTED;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace linux_platform

#include "linux/error_codes.h"

#include <cerrno>

namespace linux_platform {

uint32_t tableErrorOf(int error) {
    switch (error) {
        case ENOMEM:
        case ENOBUFS: return kNotEnoughMemory;
        case EMFILE:
        case ENFILE: return kTooManyOpenFiles;
        case EPROTONOSUPPORT:
        case EAFNOSUPPORT:
        case ENOENT: return kNotSupported;
        case EACCES:
        case EPERM: return kAccessDenied;
        default: return kReadFailed;
    }
}

void failWithErrno(ReadFailure* failure, int error, const char* step) {
    if (failure->code != 0) return;
    *failure = ReadFailure{tableErrorOf(error), error, step};
}

void failWithCode(ReadFailure* failure, uint32_t code, const char* step, int error) {
    if (failure->code != 0) return;
    *failure = ReadFailure{code, error, step};
}

}  // namespace linux_platform

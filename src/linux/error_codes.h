#ifndef PORTCHECK_LINUX_ERROR_CODES_H
#define PORTCHECK_LINUX_ERROR_CODES_H

// The one place where what the kernel says (an errno value) becomes the code
// of the failure line "GetTcpTable2 failed with N", and the record that
// carries a failure up: its code, the errno it came from and the step that
// failed, so that a test and a person can tell two failures of one code
// apart.

#include <cstdint>

namespace linux_platform {

// The codes a Linux run prints, as the Windows build would for the like cause.
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kReadFailed = 31;
constexpr uint32_t kNotSupported = 50;

// ENOMEM, ENOBUFS: kNotEnoughMemory.
// EMFILE, ENFILE: kTooManyOpenFiles.
// EPROTONOSUPPORT, EAFNOSUPPORT, ENOENT (no sock_diag for TCP in this
// kernel): kNotSupported.
// EACCES, EPERM (the interface is there but refused): kAccessDenied.
// Anything else: kReadFailed.
uint32_t tableErrorOf(int error);

// A failed read: code 0 while nothing has failed. error is the errno the
// code was made from, 0 when there was none (a malformed answer, memory the
// layer itself could not get); step names what was being done.
struct ReadFailure {
    uint32_t code;
    int error;
    const char* step;
};

// Each keeps the first failure of a run: the later ones follow from it.
void failWithErrno(ReadFailure* failure, int error, const char* step);
void failWithCode(ReadFailure* failure, uint32_t code, const char* step, int error = 0);

}  // namespace linux_platform

#endif

#ifndef PORTCHECK_LINUX_PROCESS_NAMES_H
#define PORTCHECK_LINUX_PROCESS_NAMES_H

// A process's executable file name, read through its own /proc/<pid>
// directory, so that a pid given to another process meanwhile is never
// named as the one found.

#include <cstddef>
#include <cstdint>

namespace linux_platform {

// The start time of a process whose stat file could not be read: later
// than any, and never taken for a process's own.
constexpr uint64_t kStartUnknown = ~uint64_t{0};

// Fills name (nameSize bytes) with the executable file name of process pid,
// whose /proc/<pid> directory is open as dir: the last component of its
// exe link (see exeFileName), or, for a process whose main thread has ended
// while others run, of a live thread's. "" when it cannot be named: it has
// ended, is not ours to look into, is a kernel thread, or its path is too
// long to read whole. A readlink interrupted (EINTR) or refused for a
// moment (EAGAIN) is made again. Returns 0, or the errno of a read that
// failed otherwise (ENOMEM, EIO ...): then the name is "", and no name is
// known, which must never pass for a process without one.
int nameProcess(int dir, uint32_t pid, char* name, size_t nameSize);

// The same for process pid whose /proc/<pid>/fd folder is open as fds,
// through the links of its parent (../exe), which stays that process's
// folder: no folder need be opened unless its main thread has ended.
int nameProcessThroughFds(int fds, uint32_t pid, char* name, size_t nameSize);

}  // namespace linux_platform

#endif

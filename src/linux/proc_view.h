#ifndef PORTCHECK_LINUX_PROC_VIEW_H
#define PORTCHECK_LINUX_PROC_VIEW_H

// Which process a run's /proc shows as this one, and what that /proc leaves
// out: processes that may hold a socket but that no walk of it can meet.

#include <cstdint>

#include "linux/error_codes.h"

namespace linux_platform {

// The pid that /proc (open as proc) gives this process, read once a run
// from /proc/self. A /proc that does not show this very process is not the
// kernel's view of this machine (an empty folder, a tmpfs, another pid
// namespace's /proc that we are not in): finding nobody there proves
// nothing, and then it is false with failure filled in.
bool findThisProcess(int proc, uint32_t* shownSelf, ReadFailure* failure);

// True when /proc (open as proc) lists this run only some users'
// processes: it is mounted with hidepid=invisible or ptraceable (2, 4), and
// this run is neither root nor a member of the mount's gid. Another user's
// process is then not met at all, not even as one whose descriptors are
// closed to us. Also true when the mount table cannot be read.
bool procHidesOtherUsers(int proc);

// True when /proc belongs to a pid namespace below the machine's first one:
// the processes outside it (the host's, another container's) are not in
// it, yet may hold a socket of this network namespace. False when /proc
// shows a process of the first namespace (whose ns/pid link has the fixed
// inode PROC_PID_INIT_INO): this process (shownSelf, as /proc shows it) or
// one of its forebears. True also when none of them can be looked at.
bool procMissesOtherNamespaces(int proc, uint32_t shownSelf);

}  // namespace linux_platform

#endif

// The walk of /proc/<pid>/fd. A holder is named through the parent of the
// fd folder the walk opened, which stays that process's folder, never
// another's that took the pid meanwhile.

#include "linux/process_walk.h"

#include "linux/proc_text.h"
#include "linux/procfs.h"

namespace linux_platform {

bool walkProcesses(int proc, Holdings* holdings, Walk* walk, ReadFailure* failure) {
    DirentBuffer<32 * 1024> procEntries;
    FdEntries fdEntries;
    int failed = forEachEntry(proc, procEntries, [&](const char* name) {
        uint32_t pid;
        if (failure->code != 0 || !parsePid(name, &pid)) return;
        ProcPath fdPath = procPathOf(pid);
        addPart(&fdPath, "fd");
        ProcAnswer answer = kProcessEnded;
        OwnedFd fds(openUnder(proc, fdPath.text, true, "open a fd folder", failure, &answer));
        bool hidden = !fds.valid() && answer == kProcessHidden;
        if (fds.valid()) {
            ProcessInWalk process{-1, fds.get(), pid, kNotFoundYet};
            hidden = !claimTable(fds.get(), &process, holdings, &walk->rings, fdEntries,
                                 &walk->entriesRead, failure);
        }
        if (hidden) walk->sawHiddenTable = true;
        if ((fds.valid() || hidden) && !walk->processes.append(WalkedProcess{pid, hidden}, 512)) {
            failWithCode(failure, kNotEnoughMemory, "keep a walked process");
        }
    });
    if (failed != 0) failWithErrno(failure, failed, "read /proc");
    return failure->code == 0;
}

}  // namespace linux_platform

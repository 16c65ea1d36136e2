// This process in /proc, and what /proc leaves out: hidepid from
// /proc/self/mountinfo, pid namespaces from the namespace links.

#include "linux/proc_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux/owned.h"
#include "linux/proc_text.h"
#include "linux/procfs.h"

namespace linux_platform {

namespace {

// The mount of /proc as the last line for it in mountinfo shows it (the
// latest mount on a path hides those below it); false when there is none
// or the table cannot be read. A line too long for the reader is no /proc
// line.
bool readProcMount(int proc, ProcMount* mount) {
    ReadFailure ignored{0, 0, nullptr};
    OwnedFd table(openUnder(proc, "self/mountinfo", false, "open the mount table", &ignored));
    if (!table.valid()) return false;
    bool found = false;
    int failed = forEachLine(table.get(), [&](const char* line, size_t length) {
        if (parseProcMount(line, length, mount)) found = true;
    });
    return found && failed == 0;
}

bool inGroup(gid_t group) {
    if (getegid() == group) return true;
    gid_t groups[256];
    int count = getgroups(sizeof groups / sizeof groups[0], groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group) return true;
    }
    return false;  // more groups than that: taken as not in it
}

// The first pid namespace has a fixed inode (PROC_PID_INIT_INO).
constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCu;

// Whether process pid (its /proc folder's name) is in the first pid
// namespace; false when that cannot be read.
bool inFirstNamespace(int proc, uint32_t pid) {
    ProcPath path = procPathOf(pid);
    addPart(&path, "ns");
    addPart(&path, "pid");
    struct stat status;
    return fstatat(proc, path.text, &status, 0) == 0 && status.st_ino == kFirstPidNamespace;
}

// The parent of process pid as /proc shows it (PPid in its status); 0 when
// it has none there or that cannot be read.
uint32_t parentOf(int proc, uint32_t pid) {
    uint32_t parent = 0;
    return readStatusField(proc, pid, "PPid:", &parent) ? parent : 0;
}

}  // namespace

bool procHidesOtherUsers(int proc) {
    if (geteuid() == 0) return false;
    ProcMount mount{0, false, 0};
    if (!readProcMount(proc, &mount)) return true;
    if (mount.hidepid < 2) return false;
    return !(mount.hasGid && inGroup(static_cast<gid_t>(mount.gid)));
}

bool findThisProcess(int proc, uint32_t* shownSelf, ReadFailure* failure) {
    char link[16];
    ssize_t length = readlinkat(proc, "self", link, sizeof link - 1);
    if (length > 0) link[length] = '\0';
    if (length > 0 && parsePid(link, shownSelf)) return true;
    failWithCode(failure, kReadFailed, "find this process in /proc", length < 0 ? errno : 0);
    return false;
}

bool procMissesOtherNamespaces(int proc, uint32_t shownSelf) {
    // A process of the first namespace shows only in that namespace's
    // /proc. This process, or one of its forebears, which are ours to look
    // at as a rule, is one unless all of them run in a container.
    uint32_t pid = shownSelf;
    for (int depth = 0; pid != 0 && depth < 64; ++depth) {
        if (inFirstNamespace(proc, pid)) return false;
        pid = parentOf(proc, pid);
    }
    return true;
}

}  // namespace linux_platform

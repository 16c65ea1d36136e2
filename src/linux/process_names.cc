// Owner names: the exe link of a process, through the directory the walk
// opened.

#include "linux/process_names.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "linux/owned.h"
#include "linux/proc_text.h"
#include "linux/procfs.h"
#include "platform.h"

namespace linux_platform {

namespace {

// A readlink that a signal interrupted, or that found the kernel short of
// something for a moment, is made again; this many times at most.
constexpr int kLinkReads = 100;

// The name of the executable that the exe link at path (under at) leads to,
// into name; 0, or the errno of the failed readlink.
int nameFromLink(int at, const char* path, char* name, size_t nameSize) {
    char target[4096];
    ssize_t length = -1;
    for (int read = 0; read < kLinkReads && length < 0; ++read) {
        length = readlinkat(at, path, target, sizeof target);
        if (length < 0 && errno != EINTR && errno != EAGAIN) break;
    }
    if (length <= 0) return length < 0 ? errno : ENOENT;
    if (static_cast<size_t>(length) == sizeof target) return ENAMETOOLONG;
    // The mark is the kernel's only when the file itself is gone; stat
    // follows the link to the running file, whatever its path now says.
    bool gone = false;
    if (endsInDeletedMark(target, static_cast<size_t>(length))) {
        struct stat file;
        gone = fstatat(at, path, &file, 0) == 0 && file.st_nlink == 0;
    }
    exeFileName(target, static_cast<size_t>(length), gone, name, nameSize);
    return 0;
}

// A process whose main thread ended with pthread_exit while others run has
// a zombie leader without an executable of its own; each of its live
// threads still shows the process's.
// What a failed readlink of an exe link says: the process has no name to
// give (0: it ended, is not ours to look into, or its path is too long to
// read whole), or the read itself failed (the errno).
int nameFailureOf(int error) {
    if (error == 0 || error == ENAMETOOLONG) return 0;
    return procAnswerOf(error) == kProcReadFailed ? error : 0;
}

int nameFromThreads(int dir, uint32_t pid, char* name, size_t nameSize) {
    // Only such a process has more than one thread; the link count of its
    // task directory is 2 plus its threads.
    struct stat tasks;
    if (fstatat(dir, "task", &tasks, 0) != 0 || tasks.st_nlink <= 3) return 0;
    ReadFailure ignored{0, 0, nullptr};
    OwnedFd taskDirectory(openUnder(dir, "task", true, "open a process's tasks", &ignored));
    if (!taskDirectory.valid()) return 0;
    DirentBuffer<1024> entries;
    int failed = 0;
    forEachEntry(taskDirectory.get(), entries, [&](const char* entry) {
        uint32_t tid;
        if (name[0] != '\0' || failed != 0 || !parsePid(entry, &tid) || tid == pid) return;
        ProcPath path = procPathOf(tid);
        addPart(&path, "exe");
        failed = nameFailureOf(nameFromLink(taskDirectory.get(), path.text, name, nameSize));
    });
    return failed;
}

}  // namespace

int nameProcess(int dir, uint32_t pid, char* name, size_t nameSize) {
    if (nameSize == 0) return 0;
    name[0] = '\0';
    int error = nameFromLink(dir, "exe", name, nameSize);
    if (error == ENOENT) return nameFromThreads(dir, pid, name, nameSize);
    return nameFailureOf(error);
}

int nameProcessThroughFds(int fds, uint32_t pid, char* name, size_t nameSize) {
    if (nameSize == 0) return 0;
    name[0] = '\0';
    int error = nameFromLink(fds, "../exe", name, nameSize);
    if (error != ENOENT) return nameFailureOf(error);
    ReadFailure ignored{0, 0, nullptr};
    OwnedFd dir(openUnder(fds, "..", true, "open a holder's folder", &ignored));
    if (!dir.valid()) return 0;
    return nameFromThreads(dir.get(), pid, name, nameSize);
}

}  // namespace linux_platform

// The walk names every owner it hands out (holdings.cc), so the core
// never asks this; an owner left unnamed would have no name to give.
void nameOwner(const EndpointOwner&, char (&name)[kProcessNameSize]) {
    name[0] = '\0';
}

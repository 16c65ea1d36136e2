// io_uring's registered files: a server that keeps its sockets only as
// io_uring direct descriptors closes their normal descriptors, and then no
// descriptor table shows them. The ring's /proc/<pid>/fdinfo lists its
// registered files by path ("socket:[inode]").

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "linux/error_codes.h"
#include "linux/owner_search.h"
#include "linux/procfs.h"

namespace linux_platform {

namespace {

// Reads the fdinfo of one ring, a line at a time, and gives pid every
// socket without an owner among its registered files. A line longer than
// the buffer is no file line and is skipped whole.
void claimRingFiles(int fdinfo, uint32_t pid, ProcessStart* start, OwnerSearch* search) {
    char buffer[4096];
    size_t held = 0;
    bool inFiles = false, skipping = false;
    for (;;) {
        ssize_t got = read(fdinfo, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        size_t lineStart = 0;
        for (size_t i = 0; i < held; ++i) {
            if (buffer[i] != '\n') continue;
            const char* line = buffer + lineStart;
            size_t length = i - lineStart;
            lineStart = i + 1;
            if (skipping) {
                skipping = false;
                continue;
            }
            uint32_t inode, row;
            if (length >= 10 && std::memcmp(line, "UserFiles:", 10) == 0) {
                inFiles = true;
            } else if (inFiles && parseRingFileLine(line, length, &inode)) {
                if (!findRow(search->index, inode, &row)) continue;
                for (; row != kNoRow; row = search->index.nextSameInode[row]) {
                    if (search->owners[row] != kUnknownOwnerPid) continue;
                    search->owners[row] = pid;
                    search->starts[row] = start->read ? start->value : kStartUnknown;
                    --search->unresolved;
                }
            } else if (inFiles && (length == 0 || line[0] != ' ')) {
                inFiles = false;  // the next section
            }
        }
        if (lineStart == 0 && held == sizeof buffer) {
            skipping = true;
            held = 0;
        } else {
            std::memmove(buffer, buffer + lineStart, held - lineStart);
            held -= lineStart;
        }
    }
}

}  // namespace

// The rings seen in the walk, in its order: a socket found here goes to the
// first process whose ring holds it. Another user's ring, or one that has
// closed meanwhile, is passed over; its sockets stay unknown.
void findOwnersThroughRings(int proc, OwnerSearch* search) {
    for (size_t i = 0; i < search->ringCount && search->unresolved != 0; ++i) {
        const Ring& ring = search->rings[i];
        char path[sizeof "4294967295"];
        formatPid(ring.pid, path);
        int dir = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        char fdinfoPath[sizeof "fdinfo/4294967295"];
        std::memcpy(fdinfoPath, "fdinfo/", 7);
        formatPid(ring.fd, fdinfoPath + 7);
        int fdinfo = openat(dir, fdinfoPath, O_RDONLY | O_CLOEXEC);
        if (fdinfo >= 0) {
            ProcessStart start{dir, "stat", false, 0};
            start.read = readStartTime(dir, "stat", &start.value);
            claimRingFiles(fdinfo, ring.pid, &start, search);
            close(fdinfo);
        }
        close(dir);
    }
}

}  // namespace linux_platform

// io_uring's registered files: a server that keeps its sockets only as
// io_uring direct descriptors closes their normal descriptors, and then no
// descriptor table shows them. The ring's /proc/<pid>/fdinfo lists its
// registered files by path ("socket:[inode]") after a "UserFiles:" line
// that counts them.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "linux/owner_search.h"
#include "linux/proc_text.h"
#include "linux/procfs.h"

namespace linux_platform {

namespace {

// The kernel shows a ring's state only when it can take the ring's lock at
// that moment, which it cannot while another thread submits to the ring:
// then the fdinfo ends before the "UserFiles:" line (Linux 6.x), or has the
// count with no file after it (older kernels). The fdinfo is read again:
// at first with the processor given up in between, which is enough on a
// quiet machine; then, on a loaded one, where the submitting thread may be
// kept off the processor with the lock in hand for a time slice or more,
// a millisecond apart, up to about a tenth of a second in all, before the
// ring is taken to hold nothing. Only a ring busy at every look pays it.
constexpr int kQuickRingReads = 8;
constexpr int kRingReads = kQuickRingReads + 100;

// What one read of a ring's fdinfo showed.
struct RingListing {
    bool counted;       // a "UserFiles:" line was there
    uint32_t count;     // what it said
    uint32_t listed;    // file lines after it
};

// Reads the fdinfo of one ring, a line at a time, and gives process every
// sought socket among its registered files. A line longer than the buffer
// is no file line and is skipped whole.
RingListing claimRingFiles(int fdinfo, ProcessInWalk* process, OwnerSearch* search) {
    RingListing listing{false, 0, 0};
    char buffer[4096];
    size_t held = 0;
    bool inFiles = false, skipping = false;
    for (;;) {
        ssize_t got = readRetrying(fdinfo, buffer + held, sizeof buffer - held);
        if (got < 0 && procAnswerOf(errno) == kProcReadFailed) {
            failWithErrno(&search->failure, errno, "read a ring's fdinfo");
        }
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
            uint32_t inode, socket, count;
            if (parseRingFileCount(line, length, &count)) {
                listing.counted = true;
                listing.count = count;
                inFiles = true;
            } else if (inFiles && length > 0 &&
                       (line[0] == ' ' || (line[0] >= '0' && line[0] <= '9'))) {
                ++listing.listed;
                if (parseRingFileLine(line, length, &inode) &&
                    findSocket(search->index, inode, &socket) && search->sought[socket]) {
                    addHolding(search, process, socket);
                }
            } else {
                inFiles = false;  // the next section
            }
        }
        if (lineStart == 0 && held == sizeof buffer) {
            skipping = true;
            held = 0;
        } else {
            for (size_t i = lineStart; i < held; ++i) buffer[i - lineStart] = buffer[i];
            held -= lineStart;
        }
    }
    return listing;
}

}  // namespace

// The rings seen in the walk, in its order: every process whose ring holds
// a sought socket is one of its holders. Another user's ring, or one that
// has closed meanwhile, is passed over; its sockets stay unknown.
void findHoldersThroughRings(int proc, OwnerSearch* search) {
    for (size_t i = 0; i < search->ringCount && search->failure.code == 0; ++i) {
        const Ring& ring = search->rings[i];
        ProcPath pidPath = procPathOf(ring.pid);
        int dir = openUnder(proc, pidPath.text, true, "open a process's folder", &search->failure);
        if (dir < 0) continue;
        ProcPath path = procPathOf("fdinfo");
        addNumber(&path, ring.fd);
        ProcessInWalk process{dir, -1, ring.pid, kNotFoundYet};
        for (int read = 0; read < kRingReads && search->failure.code == 0; ++read) {
            int fdinfo = openUnder(dir, path.text, false, "open a ring's fdinfo", &search->failure);
            if (fdinfo < 0) break;
            RingListing listing = claimRingFiles(fdinfo, &process, search);
            close(fdinfo);
            if (listing.counted && (listing.count == 0 || listing.listed != 0)) break;
            if (read < kQuickRingReads) {
                sched_yield();
            } else {
                usleep(1000);
            }
        }
        close(dir);
    }
}

}  // namespace linux_platform

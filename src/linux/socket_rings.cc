// io_uring's registered files: a server that keeps its sockets only as
// io_uring direct descriptors closes their normal descriptors, and then no
// descriptor table shows them. The ring's /proc/<pid>/fdinfo lists its
// registered files after a "UserFiles:" line that counts them: from Linux
// 6.15 by path ("socket:[inode]"), only the slots that hold a file; before,
// one line per slot, a file by its own name ("TCP" for any TCP socket) and
// an empty slot as "<none>".

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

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
// From 6.15 on the kernel writes the whole fdinfo under the ring's lock:
// a busy ring shows no "UserFiles:" line, and a count with no file after it
// is a table of empty slots, which holds nothing and is not read again.
constexpr int kQuickRingReads = 8;
constexpr int kRingReads = kQuickRingReads + 100;

// What one read of a ring's fdinfo showed.
struct RingListing {
    bool counted;       // a "UserFiles:" line was there
    uint32_t count;     // what it said
    uint32_t listed;    // file lines after it
    bool tcpByName;     // a TCP socket named by its protocol only
};

// Reads the fdinfo of one ring, a line at a time, and gives process (when
// there is one) every sought socket among its registered files. A line
// longer than the buffer is no file line and is skipped whole.
RingListing claimRingFiles(int fdinfo, ProcessInWalk* process, OwnerSearch* search) {
    RingListing listing{false, 0, 0, false};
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
                if (ringFileIsTcpByName(line, length)) listing.tcpByName = true;
                if (process != nullptr && parseRingFileLine(line, length, &inode) &&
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

// Whether this kernel lists the empty slots of a ring's table: learnt from
// a ring of our own with one empty slot, which nothing else submits to, so
// that its fdinfo is always written under its lock. 1 when it shows a line
// for the slot, 0 when it shows the count alone, -1 when no ring can be made
// here (io_uring turned off, or kept from this process).
int kernelListsEmptySlots(int proc, OwnerSearch* search) {
    io_uring_params params{};
    long ring = syscall(__NR_io_uring_setup, 1, &params);
    if (ring < 0) return -1;
    int answer = -1;
    int empty = -1;
    if (syscall(__NR_io_uring_register, static_cast<int>(ring), IORING_REGISTER_FILES, &empty,
                1) == 0) {
        ProcPath path = procPathOf("self");
        addPart(&path, "fdinfo");
        addNumber(&path, static_cast<uint32_t>(ring));
        ReadFailure ignored{0, 0, nullptr};
        int fdinfo = openUnder(proc, path.text, false, "open a ring's fdinfo", &ignored);
        if (fdinfo >= 0) {
            RingListing listing = claimRingFiles(fdinfo, nullptr, search);
            close(fdinfo);
            if (listing.counted && listing.count == 1) answer = listing.listed == 1 ? 1 : 0;
        }
    }
    close(static_cast<int>(ring));
    return answer;
}

// A ring whose files are named by protocol may hold any TCP socket: its
// process is taken as a holder of every sought socket. Where a process's
// descriptors could not be read, its rings could not either, and such a
// guess proves nothing for a socket that nobody else was seen to hold: that
// one is left to the unknown holder. An IPv6-only listener is never given
// a guessed holder: a connection whose holders all hold such a listener is
// passed over, and a guess must never pass one over.
void claimEverySoughtSocket(ProcessInWalk* process, const bool* heldBeforeRings,
                            OwnerSearch* search) {
    for (uint32_t s = 0; s < search->socketCount && search->failure.code == 0; ++s) {
        if (search->sought[s] && !search->v6OnlyListener[s] &&
            (!search->sawHiddenTable || heldBeforeRings[s])) {
            addHolding(search, process, s);
        }
    }
}

}  // namespace

// The rings seen in the walk, in its order: every process whose ring holds
// a sought socket is one of its holders. Another user's ring, or one that
// has closed meanwhile, is passed over; its sockets stay unknown.
void findHoldersThroughRings(int proc, OwnerSearch* search) {
    bool* heldBeforeRings = static_cast<bool*>(std::calloc(search->socketCount + 1, sizeof(bool)));
    if (heldBeforeRings == nullptr) {
        failWithCode(&search->failure, kNotEnoughMemory, "search the rings");
        return;
    }
    for (size_t s = 0; s < search->socketCount; ++s) {
        heldBeforeRings[s] = search->holderCounts[s] != 0;
    }
    int listsEmptySlots = -2;  // not asked yet
    uint32_t claimedEveryFor = 0;  // the last process given every sought socket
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
            if (listing.tcpByName && claimedEveryFor != ring.pid) {
                claimedEveryFor = ring.pid;
                claimEverySoughtSocket(&process, heldBeforeRings, search);
            }
            if (listing.counted && (listing.count == 0 || listing.listed != 0)) break;
            if (listing.counted && listsEmptySlots == -2) {
                listsEmptySlots = kernelListsEmptySlots(proc, search);
            }
            if (listing.counted && listsEmptySlots == 0) break;  // empty slots only
            if (read < kQuickRingReads) {
                sched_yield();
            } else {
                usleep(1000);
            }
        }
        close(dir);
    }
    std::free(heldBeforeRings);
}

}  // namespace linux_platform

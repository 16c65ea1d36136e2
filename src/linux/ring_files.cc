// io_uring's registered files: a server that keeps its sockets only as
// io_uring direct descriptors closes their normal descriptors, and then no
// descriptor table shows them. The ring's /proc/<pid>/fdinfo lists its
// registered files after a "UserFiles:" line that counts them: from Linux
// 6.15 by path ("socket:[inode]"), only the slots that hold a file; before,
// one line per slot, a file by its own name ("TCP" for any TCP socket) and
// an empty slot as "<none>".

#include "linux/ring_files.h"

#include <linux/io_uring.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "linux/owned.h"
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
// there is one) every sought socket among its registered files.
RingListing claimRingFiles(int fdinfo, ProcessInWalk* process, Holdings* holdings,
                           ReadFailure* failure) {
    RingListing listing{false, 0, 0, false};
    bool inFiles = false;
    int failed = forEachLine(fdinfo, [&](const char* line, size_t length) {
        uint32_t inode, count;
        if (parseRingFileCount(line, length, &count)) {
            listing.counted = true;
            listing.count = count;
            inFiles = true;
        } else if (inFiles && length > 0 &&
                   (line[0] == ' ' || (line[0] >= '0' && line[0] <= '9'))) {
            ++listing.listed;
            if (ringFileIsTcpByName(line, length)) listing.tcpByName = true;
            if (process != nullptr && parseRingFileLine(line, length, &inode)) {
                addHoldingOfInode(holdings, process, inode, failure);
            }
        } else {
            inFiles = false;  // the next section
        }
    });
    if (failed != 0 && procAnswerOf(failed) == kProcReadFailed) {
        failWithErrno(failure, failed, "read a ring's fdinfo");
    }
    return listing;
}

// Whether this kernel lists the empty slots of a ring's table: learnt from
// a ring of our own with one empty slot, which nothing else submits to, so
// that its fdinfo is always written under its lock. 1 when it shows a line
// for the slot, 0 when it shows the count alone, -1 when no ring can be made
// here (io_uring turned off, or kept from this process).
int kernelListsEmptySlots(int proc, ReadFailure* failure) {
    io_uring_params params{};
    OwnedFd ring(static_cast<int>(syscall(__NR_io_uring_setup, 1, &params)));
    if (!ring.valid()) return -1;
    int empty = -1;
    if (syscall(__NR_io_uring_register, ring.get(), IORING_REGISTER_FILES, &empty, 1) != 0) {
        return -1;
    }
    ProcPath path = procPathOf("self");
    addPart(&path, "fdinfo");
    addNumber(&path, static_cast<uint32_t>(ring.get()));
    ReadFailure ignored{0, 0, nullptr};
    OwnedFd fdinfo(openUnder(proc, path.text, false, "open a ring's fdinfo", &ignored));
    if (!fdinfo.valid()) return -1;
    RingListing listing = claimRingFiles(fdinfo.get(), nullptr, nullptr, failure);
    if (!listing.counted || listing.count != 1) return -1;
    return listing.listed == 1 ? 1 : 0;
}

// A ring whose files are named by protocol may hold any TCP socket: its
// process is taken as a holder of every block socket. Where some process's
// descriptors could not be read, its rings could not either, and such a
// guess proves nothing for a socket that nobody else was seen to hold: that
// one is left to the unknown holder. An IPv6-only listener is never given
// a guessed holder: a connection whose holders all hold such a listener is
// passed over, and a guess must never pass one over.
void claimEverySocket(ProcessInWalk* process, const bool* heldBeforeRings, bool tablesOutOfSight,
                      Holdings* holdings, ReadFailure* failure) {
    const SoughtSockets& sought = *holdings->sought;
    for (uint32_t s = 0; s < sought.count && failure->code == 0; ++s) {
        if (!sought.v6OnlyListener[s] && (!tablesOutOfSight || heldBeforeRings[s])) {
            addHolding(holdings, process, s, failure);
        }
    }
}

}  // namespace

// The rings seen in the walk, in its order: every process whose ring holds
// a block socket is one of its holders, named and timed at once. Another
// user's ring, or one that has closed meanwhile, is passed over; its
// sockets stay unknown.
bool searchRings(int proc, const GrowableArray<Ring>& rings, bool tablesOutOfSight,
                 Holdings* holdings, ReadFailure* failure) {
    const size_t socketCount = holdings->sought->count;
    MallocArray<bool> heldBeforeRings = allocateZeroed<bool>(socketCount);
    if (!heldBeforeRings) {
        failWithCode(failure, kNotEnoughMemory, "search the rings");
        return false;
    }
    for (size_t s = 0; s < socketCount; ++s) heldBeforeRings[s] = holdings->holderCounts[s] != 0;
    int listsEmptySlots = -2;  // not asked yet
    uint32_t claimedEveryFor = 0;  // the last process given every socket
    for (size_t i = 0; i < rings.count && failure->code == 0; ++i) {
        const Ring& ring = rings[i];
        ProcPath pidPath = procPathOf(ring.pid);
        OwnedFd dir(openUnder(proc, pidPath.text, true, "open a process's folder", failure));
        if (!dir.valid()) continue;
        ProcPath path = procPathOf("fdinfo");
        addNumber(&path, ring.fd);
        ProcessInWalk process{dir.get(), -1, ring.pid, kNotFoundYet};
        for (int read = 0; read < kRingReads && failure->code == 0; ++read) {
            OwnedFd fdinfo(openUnder(dir.get(), path.text, false, "open a ring's fdinfo", failure));
            if (!fdinfo.valid()) break;
            RingListing listing = claimRingFiles(fdinfo.get(), &process, holdings, failure);
            fdinfo.reset();
            if (listing.tcpByName && claimedEveryFor != ring.pid) {
                claimedEveryFor = ring.pid;
                claimEverySocket(&process, heldBeforeRings.get(), tablesOutOfSight, holdings,
                                 failure);
            }
            if (listing.counted && (listing.count == 0 || listing.listed != 0)) break;
            if (listing.counted && listsEmptySlots == -2) {
                listsEmptySlots = kernelListsEmptySlots(proc, failure);
            }
            if (listing.counted && listsEmptySlots == 0) break;  // empty slots only
            if (read < kQuickRingReads) {
                sched_yield();
            } else {
                usleep(1000);
            }
        }
    }
    return failure->code == 0;
}

}  // namespace linux_platform

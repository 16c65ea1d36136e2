// Each socket's holders once each, in their order, then each row's share.

#include "linux/owner_gathering.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace linux_platform {

namespace {

// The sockets that may have a holder out of sight besides those found. A
// socket made by another user (the dump gives its creator's uid) may have
// holders among the processes whose descriptors could not be read, when
// there were any (or that /proc hides from this user), so that a socket an
// allowed program shares with a process out of sight is never passed. The
// caller's own sockets keep their holders as found. When /proc leaves out
// whole pid namespaces, every socket may have a holder there.
void markOutOfSight(const SocketList& rows, const SoughtSockets& sought,
                    const OutOfSight& outOfSight, bool* mayHaveMore) {
    if (!outOfSight.someTables && !outOfSight.otherNamespaces) return;
    const uint32_t user = geteuid();
    for (size_t i = 0; i < rows.count; ++i) {
        if (sought.rowSockets[i] != kNoSocket &&
            (rows.items[i].uid != user || outOfSight.otherNamespaces)) {
            mayHaveMore[sought.rowSockets[i]] = true;
        }
    }
}

}  // namespace

SocketOwners viewOf(const GatheredOwners& gathered) {
    return SocketOwners{gathered.owners.get(), gathered.firstOwner.get(),
                        gathered.ownerCount.get()};
}

bool gatherOwners(const SocketList& rows, const SoughtSockets& sought, Holdings* holdings,
                  const bool* released, const OutOfSight& outOfSight, GatheredOwners* out) {
    const HoldingProcess* processes = holdings->processes.begin();
    Holding* pairs = holdings->pairs.begin();
    const size_t pairCount = holdings->pairs.count;
    std::sort(pairs, pairs + pairCount, [processes](const Holding& a, const Holding& b) {
        if (a.socket != b.socket) return a.socket < b.socket;
        const HoldingProcess& x = processes[a.process];
        const HoldingProcess& y = processes[b.process];
        if (x.startTime != y.startTime) return x.startTime < y.startTime;
        return x.pid != y.pid ? x.pid < y.pid : a.process < b.process;
    });
    const size_t socketCount = sought.count;
    MallocArray<bool> mayHaveMore = allocateZeroed<bool>(socketCount);
    MallocArray<uint32_t> socketFirst = allocateZeroed<uint32_t>(socketCount);
    MallocArray<uint32_t> socketOwners = allocateZeroed<uint32_t>(socketCount);
    out->owners = allocateZeroed<EndpointOwner>(pairCount + socketCount);
    out->firstOwner = allocateZeroed<uint32_t>(rows.count);
    out->ownerCount = allocateZeroed<uint32_t>(rows.count);
    if (!mayHaveMore || !socketFirst || !socketOwners || !out->owners || !out->firstOwner ||
        !out->ownerCount) {
        return false;
    }
    markOutOfSight(rows, sought, outOfSight, mayHaveMore.get());
    out->names = std::move(holdings->names);
    const char* names = out->names.begin();
    EndpointOwner* owners = out->owners.get();
    static const char kNoName[] = "";
    uint32_t used = 0;
    size_t h = 0;
    for (uint32_t s = 0; s < socketCount; ++s) {
        socketFirst[s] = used;
        for (; h < pairCount && pairs[h].socket == s; ++h) {
            const HoldingProcess& p = processes[pairs[h].process];
            // A process seen twice (two descriptors, or a table and a
            // thread's) is one holder.
            if (used > socketFirst[s] && owners[used - 1].pid == p.pid &&
                owners[used - 1].startTime == p.startTime) {
                continue;
            }
            owners[used++] = EndpointOwner{p.pid, p.startTime, names + p.nameAt};
        }
        if ((used == socketFirst[s] && !released[s]) || (used > socketFirst[s] && mayHaveMore[s])) {
            owners[used++] = EndpointOwner{0, 0, kNoName};
        }
        socketOwners[s] = used - socketFirst[s];
    }
    for (size_t i = 0; i < rows.count; ++i) {
        uint32_t s = sought.rowSockets[i];
        out->firstOwner[i] = s == kNoSocket ? 0 : socketFirst[s];
        out->ownerCount[i] = s == kNoSocket ? 0 : socketOwners[s];
    }
    return true;
}

}  // namespace linux_platform

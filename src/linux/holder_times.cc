// The walk names holders without timing them: a start time costs a file
// read per holder, and only orders the holders of a socket that several
// processes hold. Those are timed after the searches, through /proc/<pid>:
// a holder that ended since has none and comes last.

#include "linux/holder_times.h"

#include <algorithm>

#include "linux/owned.h"
#include "linux/process_names.h"
#include "linux/procfs.h"

namespace linux_platform {

bool timeSharedHolders(int proc, Holdings* holdings, ReadFailure* failure) {
    Holding* pairs = holdings->pairs.begin();
    const size_t count = holdings->pairs.count;
    std::sort(pairs, pairs + count, [](const Holding& a, const Holding& b) {
        return a.socket != b.socket ? a.socket < b.socket : a.process < b.process;
    });
    for (size_t first = 0; first < count && failure->code == 0;) {
        size_t end = first + 1;
        while (end < count && pairs[end].socket == pairs[first].socket) ++end;
        bool shared = pairs[end - 1].process != pairs[first].process;
        for (size_t h = first; shared && h < end; ++h) {
            HoldingProcess& holder = holdings->processes[pairs[h].process];
            if (holder.timed) continue;
            holder.timed = true;
            ProcPath path = procPathOf(holder.pid);
            OwnedFd dir(openUnder(proc, path.text, true, "open a holder's folder", failure));
            if (!dir.valid()) continue;
            if (!readStartTime(dir.get(), "stat", &holder.startTime, failure)) {
                holder.startTime = kStartUnknown;
            }
        }
        first = end;
    }
    return failure->code == 0;
}

}  // namespace linux_platform

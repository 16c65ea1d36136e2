// The owners of the last table read and their start times: a sorted array of
// distinct pids, kept until the next table read or the exit.

#include "linux/owner_identity.h"

#include <algorithm>
#include <cstdlib>

#include "linux/parsers.h"

namespace linux_platform {

namespace {

struct Owner {
    uint32_t pid;
    uint64_t start;
};

struct Owners {
    Owner* list = nullptr;
    size_t count = 0;
    bool incomplete = false;  // memory ran short: every owner unknown
    bool releasedAtExit = false;
};

Owners remembered;

void forgetOwners() {
    std::free(remembered.list);
    remembered.list = nullptr;
    remembered.count = 0;
    remembered.incomplete = false;
}

}  // namespace

void rememberOwners(const DWORD* owners, const uint64_t* starts, size_t count) {
    forgetOwners();
    if (!remembered.releasedAtExit) remembered.releasedAtExit = std::atexit(forgetOwners) == 0;
    remembered.list = static_cast<Owner*>(std::malloc((count + 1) * sizeof(Owner)));
    if (remembered.list == nullptr) {
        remembered.incomplete = true;
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (owners[i] == 0 || owners[i] == kUnknownOwnerPid) continue;
        remembered.list[remembered.count++] = Owner{owners[i], starts[i]};
    }
    Owner* list = remembered.list;
    std::sort(list, list + remembered.count, [](const Owner& a, const Owner& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.start < b.start;
    });
    size_t kept = 0;
    for (size_t i = 0; i < remembered.count; ++i) {
        if (kept > 0 && list[kept - 1].pid == list[i].pid) {
            if (list[kept - 1].start != list[i].start) list[kept - 1].start = kStartUnknown;
            continue;
        }
        list[kept++] = list[i];
    }
    remembered.count = kept;
}

bool ownerStartTime(uint32_t pid, uint64_t* start) {
    if (remembered.incomplete) {
        *start = kStartUnknown;
        return true;
    }
    Owner* end = remembered.list + remembered.count;
    Owner* found = std::lower_bound(remembered.list, end, pid,
                                          [](const Owner& o, uint32_t p) { return o.pid < p; });
    if (found == end || found->pid != pid) return false;
    *start = found->start;
    return true;
}

}  // namespace linux_platform

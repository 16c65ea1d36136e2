#include "port_scan.h"

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// 10, 20 or 30 for a port of the zel+, HTTP or HTTPS block, 0 for none.
uint16_t rangeCode(uint32_t port, const PortBlocks& blocks) {
    return static_cast<uint16_t>(10 * blockOfPort(blocks, port));
}

bool isAllowed(const char* name, const char* const* allowedPrograms, uint32_t allowedCount) {
    for (uint32_t i = 0; i < allowedCount; ++i) {
        if (std::strcmp(name, allowedPrograms[i]) == 0) return true;
    }
    return false;
}

// The owners that were named and allowed earlier in this run. A refused
// owner ends the run, so only allowed ones are kept: a later endpoint of the
// same process passes without being named again. An open-addressing set at
// most half full, keyed by pid and start time, where pid 0 marks a free
// slot: an owner of pid 0 is never kept (on Linux it is the holder that
// could not be found, named "", which refuses at once; Windows passes pid 0
// over). It starts in the record itself and moves to the heap when it
// outgrows that.
struct KnownOwner {
    uint32_t pid;
    uint64_t startTime;
};

struct AllowedOwners {
    KnownOwner* slots;
    uint32_t slotBits;  // 1 << slotBits slots
    uint32_t count;
    KnownOwner firstSlots[32];
};

void startAllowedOwners(AllowedOwners* owners) {
    std::memset(owners->firstSlots, 0, sizeof owners->firstSlots);
    owners->slots = owners->firstSlots;
    owners->slotBits = 5;
    owners->count = 0;
}

void releaseAllowedOwners(AllowedOwners* owners) {
    if (owners->slots != owners->firstSlots) std::free(owners->slots);
}

// Fibonacci hashing: the top bits of the product. Windows pids are
// multiples of 4, so the low bits would leave most slots unused.
uint32_t firstSlotOf(uint32_t pid, uint32_t slotBits) {
    return (pid * 2654435769u) >> (32 - slotBits);
}

// The slot that holds owner, or the free slot where it would go.
KnownOwner* slotFor(KnownOwner* slots, uint32_t slotBits, const KnownOwner& owner) {
    uint32_t mask = (1u << slotBits) - 1;
    uint32_t at = firstSlotOf(owner.pid, slotBits);
    while (slots[at].pid != 0 &&
           (slots[at].pid != owner.pid || slots[at].startTime != owner.startTime)) {
        at = (at + 1) & mask;
    }
    return &slots[at];
}

bool isKnownAllowed(const AllowedOwners* owners, const EndpointOwner& owner) {
    KnownOwner key{owner.pid, owner.startTime};
    return owner.pid != 0 && slotFor(owners->slots, owners->slotBits, key)->pid == owner.pid;
}

// When there is no room for a larger set, the owner is not kept and its
// later endpoints are named afresh, as each would be without the set.
void rememberAllowed(AllowedOwners* owners, const EndpointOwner& owner) {
    if (owner.pid == 0) return;
    KnownOwner key{owner.pid, owner.startTime};
    if (2 * (owners->count + 1) > (1u << owners->slotBits)) {
        if (owners->slotBits == 31) return;
        uint32_t grownBits = owners->slotBits + 1;
        size_t grownCount = size_t{1} << grownBits;
        auto* grown = static_cast<KnownOwner*>(std::calloc(grownCount, sizeof(KnownOwner)));
        if (grown == nullptr) return;
        for (uint32_t i = 0; i < (1u << owners->slotBits); ++i) {
            const KnownOwner& kept = owners->slots[i];
            if (kept.pid != 0) *slotFor(grown, grownBits, kept) = kept;
        }
        releaseAllowedOwners(owners);
        owners->slots = grown;
        owners->slotBits = grownBits;
    }
    *slotFor(owners->slots, owners->slotBits, key) = key;
    ++owners->count;
}

// What one run's walk needs besides the endpoint in hand.
struct Scan {
    PortBlocks blocks;
    const char* const* allowedPrograms;
    uint32_t allowedCount;
    AllowedOwners allowedOwners;
    // One bit per port, set once an allowed endpoint is seen that by
    // itself keeps a server's wildcard bind of the port from working. The
    // bind probe leaves such a port alone: its failure there would say
    // nothing of other holders. An allowed endpoint that cannot stop that
    // bind leaves its port to the probe, which then sees what no table shows
    // beside it. std::bitset takes no allocation; only its unchecked
    // operator[] is used, since set() and test() may throw, which would link
    // the exception machinery and its startup allocation into the binary.
    std::bitset<65536> allowedPorts;
};

void printUnknownOwner(uint32_t port) {
    std::printf("Port %d blocked by application <unknown>. Cannot install.\n",
                static_cast<int>(port));
}

// The check of one endpoint: each of its holders, earliest started first,
// is named (unless it passed earlier in this run) and compared with the
// allowed list; the first that cannot be named or is not allowed refuses the
// endpoint. Returns 0 when every holder passes, else the range's code after
// printing the refusal line.
uint16_t checkEndpoint(const BlockEndpoint& endpoint, void* context) {
    Scan* scan = static_cast<Scan*>(context);
    uint16_t code = rangeCode(endpoint.port, scan->blocks);
    if (code == 0) return 0;

    for (uint32_t i = 0; i < endpoint.ownerCount; ++i) {
        const EndpointOwner& owner = endpoint.owners[i];
        if (isKnownAllowed(&scan->allowedOwners, owner)) continue;
        char name[kProcessNameSize];
        std::memset(name, 0, sizeof name);
        if (owner.name != nullptr) {
            std::strncpy(name, owner.name, sizeof name - 1);
        } else {
            nameOwner(owner, name);
            name[sizeof name - 1] = '\0';
        }
        if (name[0] == '\0') {
            printUnknownOwner(endpoint.port);
            return code;
        }
        if (!isAllowed(name, scan->allowedPrograms, scan->allowedCount)) {
            std::printf("Port %d blocked by application '%s'. Cannot install.\n",
                        static_cast<int>(endpoint.port), name);
            return code;
        }
        rememberAllowed(&scan->allowedOwners, owner);
    }
    if (endpoint.ownerCount > 0 && endpoint.stopsWildcardBind) {
        scan->allowedPorts[endpoint.port] = true;
    }
    return 0;
}

// A port that no table showed held, but that a server could not bind now:
// a socket the tables leave out holds it (bound only, or closing without
// SO_REUSEADDR), or the system denies it. Every port of the blocks is
// probed but those where an allowed endpoint stops the bind by itself.
// Returns 0 when every probed port binds, else the code of the first that
// does not.
uint16_t probeBlocks(const Scan& scan) {
    PlatformFailure failure{"", 0};
    if (!startPortProbes(&failure)) {
        printFailure(failure);
        return kCheckFailed;
    }
    const PortRange* ranges[] = {&scan.blocks.zel, &scan.blocks.http, &scan.blocks.https};
    uint16_t result = 0;
    for (const PortRange* range : ranges) {
        for (uint32_t port = range->first; result == 0 && port <= range->last && port <= 65535;
             ++port) {
            if (scan.allowedPorts[port]) continue;
            uint16_t code = rangeCode(port, scan.blocks);
            switch (probePort(static_cast<uint16_t>(port), &failure)) {
                case kPortBindable:
                    break;
                case kPortInUse:
                    printUnknownOwner(port);
                    result = code;
                    break;
                case kPortReserved:
                    std::printf("Port %d is reserved by the system or a security policy "
                                "(see netsh int ipv4 show excludedportrange protocol=tcp). "
                                "Cannot install.\n",
                                static_cast<int>(port));
                    result = code;
                    break;
                case kProbeFailed:
                    printFailure(failure);
                    result = kCheckFailed;
                    break;
            }
        }
        if (result != 0) break;
    }
    stopPortProbes();
    return result;
}

}  // namespace

void printFailure(const PlatformFailure& failure) {
    if (failure.code == kOutOfMemory) {
        std::printf("Error allocating memory\n");
    } else {
        std::printf("\t%s failed with %d\n", failure.call, static_cast<int>(failure.code));
    }
}

uint16_t checkPorts(PortRange zelRange, PortRange httpRange, PortRange httpsRange,
                    const char* const* allowedPrograms, uint32_t allowedCount) {
    Scan scan{PortBlocks{zelRange, httpRange, httpsRange}, allowedPrograms, allowedCount, {}, {}};
    startAllowedOwners(&scan.allowedOwners);
    PlatformFailure failure{"", 0};
    uint16_t refusal = 0;
    bool walked = visitBlockEndpoints(scan.blocks, checkEndpoint, &scan, &refusal, &failure);
    releaseAllowedOwners(&scan.allowedOwners);
    if (!walked) {
        printFailure(failure);
        return kCheckFailed;
    }
    if (refusal != 0) return refusal;
    return probeBlocks(scan);
}

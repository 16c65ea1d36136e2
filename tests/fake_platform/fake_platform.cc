#include "fake_platform.h"

#include <cstring>

namespace {

FakePlatform platform;

}  // namespace

FakePlatform& fakePlatform() {
    return platform;
}

void resetFakePlatform() {
    platform = FakePlatform();
}

bool visitBlockEndpoints(const PortBlocks& blocks, EndpointVisitor visit, void* context,
                         uint16_t* stopCode, PlatformFailure* failure) {
    platform.walks.push_back(blocks);
    *stopCode = 0;
    for (const FakeEndpoint& endpoint : platform.endpoints) {
        std::vector<EndpointOwner> owners;
        for (const FakeOwner& owner : endpoint.owners) {
            owners.push_back({owner.pid, owner.startTime,
                              owner.named ? owner.name.c_str() : nullptr});
        }
        platform.endpointsVisited.push_back(endpoint.port);
        *stopCode = visit(BlockEndpoint{endpoint.port, owners.data(),
                                        static_cast<uint32_t>(owners.size()),
                                        endpoint.stopsWildcardBind},
                          context);
        if (*stopCode != 0) return true;
    }
    if (platform.failWalk) {
        *failure = platform.walkFailure;
        return false;
    }
    return true;
}

void nameOwner(const EndpointOwner& owner, char (&name)[kProcessNameSize]) {
    platform.namesAsked.push_back(owner.pid);
    std::memset(name, 0, sizeof name);
    auto found = platform.names.find(owner.pid);
    if (found != platform.names.end()) {
        std::strncpy(name, found->second.c_str(), sizeof name - 1);
    }
}

bool startPortProbes(PlatformFailure* failure) {
    if (platform.failProbeStart) {
        *failure = platform.probeFailure;
        return false;
    }
    ++platform.probeStarts;
    return true;
}

ProbeAnswer probePort(uint16_t port, PlatformFailure* failure) {
    platform.portsProbed.push_back(port);
    auto found = platform.probeAnswers.find(port);
    if (found == platform.probeAnswers.end()) return kPortBindable;
    if (found->second == kProbeFailed) *failure = platform.probeFailure;
    return found->second;
}

void stopPortProbes() {
    ++platform.probeStops;
}

// The bind probe on this machine, with the kernel as the judge: each case
// puts a port into one state (a listener, a socket bound and nothing more,
// a connection closing in TIME_WAIT, ...), then asks both the probe and a
// server what the port allows at the same moment. The server is what the
// installer's service does: SO_REUSEADDR, bind to 0.0.0.0, listen.
//
// Every case runs in a forked child in a network namespace of its own, so
// that no other work on the machine takes or frees its ports meanwhile, and
// the namespace takes its TIME_WAIT sockets with it when the child ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "namespaces.h"
#include "platform.h"

namespace {

const uint32_t kAnyAddress = htonl(INADDR_ANY);
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uid_t kNobody = 65534;

const char* nameOf(ProbeAnswer answer) {
    switch (answer) {
        case kPortBindable: return "bindable";
        case kPortInUse: return "in use";
        case kPortReserved: return "reserved";
        case kProbeFailed: return "probe failed";
    }
    return "?";
}

// ---- sockets the cases hold ---------------------------------------------------

// The descriptors a case keeps open while the port is asked about.
struct HeldSockets {
    std::vector<int> fds;
    ~HeldSockets() {
        for (int fd : fds) close(fd);
    }
    int keep(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    void closeOne(int fd) {
        for (auto at = fds.begin(); at != fds.end(); ++at) {
            if (*at == fd) {
                fds.erase(at);
                close(fd);
                return;
            }
        }
    }
};

int tcpSocket(bool reuseAddress) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd >= 0 && reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

bool bindTo(int fd, uint32_t address, uint16_t port) {
    sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = address;
    return bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

uint16_t localPort(int fd) {
    sockaddr_in at;
    socklen_t length = sizeof at;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
    return ntohs(at.sin_port);
}

// A socket bound to address on a port the kernel picks; -1 when it cannot be.
int boundSocket(HeldSockets* held, uint32_t address, bool reuseAddress, uint16_t* port) {
    int fd = held->keep(tcpSocket(reuseAddress));
    if (fd < 0 || !bindTo(fd, address, 0)) return -1;
    *port = localPort(fd);
    return fd;
}

int listener(HeldSockets* held, uint32_t address, bool reuseAddress, uint16_t* port) {
    int fd = boundSocket(held, address, reuseAddress, port);
    return fd >= 0 && listen(fd, 8) == 0 ? fd : -1;
}

// An IPv6 listener on [::], taking IPv4 too unless v6Only.
int listenerOnIpv6Any(HeldSockets* held, bool v6Only, uint16_t* port) {
    int fd = held->keep(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int flag = v6Only ? 1 : 0;
    int on = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return -1;
    }
    sockaddr_in6 at;
    std::memset(&at, 0, sizeof at);
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 8) != 0) {
        return -1;
    }
    sockaddr_in6 bound;
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    *port = ntohs(bound.sin6_port);
    return fd;
}

// A loopback connection to a listener on port: the two ends, the accepted
// one second. False when it cannot be made.
bool connectTo(HeldSockets* held, int listening, uint16_t port, int* client, int* accepted) {
    *client = held->keep(tcpSocket(false));
    sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = kLoopback;
    if (*client < 0 || connect(*client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        return false;
    }
    *accepted = held->keep(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    return *accepted >= 0;
}

// Ends a connection in order: first closes, second reads the end and
// closes. first is then left in TIME_WAIT, second gone.
bool closeInOrder(HeldSockets* held, int first, int second) {
    held->closeOne(first);
    char byte;
    if (recv(second, &byte, 1, 0) != 0) return false;
    held->closeOne(second);
    return true;
}

// ---- what the kernel says of a port -------------------------------------------

// The TCP states of this namespace's IPv4 sockets whose local port is port,
// as /proc/net/tcp gives them (1: established, 5: FIN_WAIT2, 6: TIME_WAIT).
std::vector<int> statesOfLocalPort(uint16_t port) {
    std::vector<int> states;
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr) return states;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned slot, localAddress, localPort, remoteAddress, remotePort, state;
        if (std::sscanf(line, " %u: %x:%x %x:%x %x", &slot, &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state) == 6 &&
            localPort == port) {
            states.push_back(static_cast<int>(state));
        }
    }
    std::fclose(table);
    return states;
}

// Waits up to a second for the local port's sockets to be in exactly the
// given states (loopback usually gets there within the close).
bool settlesInto(uint16_t port, const std::vector<int>& states) {
    for (int tries = 0; tries < 100; ++tries) {
        if (statesOfLocalPort(port) == states) return true;
        usleep(10 * 1000);
    }
    return false;
}

// What a server starting now would meet on port: 0 when it binds 0.0.0.0
// with SO_REUSEADDR and listens, else the errno of the call that failed.
int serverStartError(uint16_t port) {
    int fd = tcpSocket(true);
    if (fd < 0) return errno;
    int error = bindTo(fd, kAnyAddress, port) && listen(fd, 8) == 0 ? 0 : errno;
    close(fd);
    return error;
}

ProbeAnswer answerOfServer(int error) {
    if (error == 0) return kPortBindable;
    if (error == EADDRINUSE) return kPortInUse;
    return kProbeFailed;
}

// The lowest descriptor number free now: a probe that leaks a descriptor
// moves it.
int lowestFreeDescriptor() {
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) close(fd);
    return fd;
}

// The probe's answer for port, checked against the server's on both sides
// of it and against expected; empty when all three agree.
std::string probeAgreesWithServer(uint16_t port, ProbeAnswer expected) {
    int before = serverStartError(port);
    int descriptors = lowestFreeDescriptor();
    PlatformFailure failure{"", 0};
    ProbeAnswer probed = probePort(port, &failure);
    bool leaked = lowestFreeDescriptor() != descriptors;
    int after = serverStartError(port);
    std::string said = std::string("port ") + std::to_string(port) + ": probe " +
                       nameOf(probed) + ", server before " + std::strerror(before) +
                       ", after " + std::strerror(after) + ", expected " + nameOf(expected);
    if (leaked) return said + ": the probe left a descriptor open";
    if (before != after) return said + ": the port changed while it was asked about";
    if (answerOfServer(before) != probed || probed != expected) return said;
    return "";
}

// Runs work in a child in a network namespace of its own; a skip when the
// machine has none to give.
void inOwnNetwork(const std::function<std::string()>& work) {
    std::string failed = inChild([&work]() -> std::string {
        std::string whyNot = enterOwnNetwork();
        if (!whyNot.empty()) return "skip: " + whyNot;
        return work();
    });
    if (failed.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failed.substr(6);
    EXPECT_EQ(failed, "");
}

// ---- the states of a port -----------------------------------------------------

// Puts a port into one state and gives the port; 0 when it cannot.
typedef uint16_t (*PortState)(HeldSockets* held);

struct ProbeCase {
    const char* name;
    PortState state;
    ProbeAnswer expected;
};

uint16_t freedPort(HeldSockets* held) {
    uint16_t port = 0;
    int fd = boundSocket(held, kAnyAddress, false, &port);
    if (fd < 0) return 0;
    held->closeOne(fd);
    return port;
}

template <uint32_t address, bool reuseAddress>
uint16_t listening(HeldSockets* held) {
    uint16_t port = 0;
    return listener(held, htonl(address), reuseAddress, &port) >= 0 ? port : 0;
}

template <uint32_t address, bool reuseAddress>
uint16_t boundOnly(HeldSockets* held) {
    uint16_t port = 0;
    return boundSocket(held, htonl(address), reuseAddress, &port) >= 0 ? port : 0;
}

template <bool v6Only>
uint16_t listeningOnIpv6Any(HeldSockets* held) {
    uint16_t port = 0;
    return listenerOnIpv6Any(held, v6Only, &port) >= 0 ? port : 0;
}

// The server's side of a connection on the port closes first and is left in
// TIME_WAIT there; its listener is gone. An accepted socket has its
// listener's SO_REUSEADDR.
template <bool reuseAddress>
uint16_t timeWaitOnThePort(HeldSockets* held) {
    uint16_t port = 0;
    int listening = listener(held, kAnyAddress, reuseAddress, &port);
    int client = -1, accepted = -1;
    if (listening < 0 || !connectTo(held, listening, port, &client, &accepted)) return 0;
    held->closeOne(listening);
    uint16_t clientPort = localPort(client);
    if (!closeInOrder(held, accepted, client)) return 0;
    return settlesInto(port, {6}) && settlesInto(clientPort, {}) ? port : 0;
}

// The server's side closes and the client never does: the port's end waits
// in FIN_WAIT2, held by no process.
uint16_t finWait2OnThePort(HeldSockets* held) {
    uint16_t port = 0;
    int listening = listener(held, kAnyAddress, false, &port);
    int client = -1, accepted = -1;
    if (listening < 0 || !connectTo(held, listening, port, &client, &accepted)) return 0;
    held->closeOne(listening);
    held->closeOne(accepted);
    return settlesInto(port, {5}) ? port : 0;
}

// The client closes first, so its end is the one in TIME_WAIT; the
// server's end on the port goes through LAST_ACK to nothing.
uint16_t timeWaitOnThePeer(HeldSockets* held) {
    uint16_t port = 0;
    int listening = listener(held, kAnyAddress, false, &port);
    int client = -1, accepted = -1;
    if (listening < 0 || !connectTo(held, listening, port, &client, &accepted)) return 0;
    held->closeOne(listening);
    uint16_t clientPort = localPort(client);
    if (!closeInOrder(held, client, accepted)) return 0;
    return settlesInto(port, {}) && settlesInto(clientPort, {6}) ? port : 0;
}

// The server's end is reset (SO_LINGER of 0), which leaves no TIME_WAIT.
uint16_t resetOnThePort(HeldSockets* held) {
    uint16_t port = 0;
    int listening = listener(held, kAnyAddress, false, &port);
    int client = -1, accepted = -1;
    if (listening < 0 || !connectTo(held, listening, port, &client, &accepted)) return 0;
    linger abort{1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    held->closeOne(listening);
    held->closeOne(accepted);
    return settlesInto(port, {}) ? port : 0;
}

// A connection still open on the port after its listener closed.
template <bool reuseAddress>
uint16_t establishedWithoutListener(HeldSockets* held) {
    uint16_t port = 0;
    int listening = listener(held, kAnyAddress, reuseAddress, &port);
    int client = -1, accepted = -1;
    if (listening < 0 || !connectTo(held, listening, port, &client, &accepted)) return 0;
    held->closeOne(listening);
    return settlesInto(port, {1}) ? port : 0;
}

// An outgoing connection whose own end was bound to the port first.
uint16_t outgoingFromThePort(HeldSockets* held) {
    uint16_t serverPort = 0;
    int listening = listener(held, kLoopback, false, &serverPort);
    uint16_t port = 0;
    int client = boundSocket(held, kLoopback, false, &port);
    sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(serverPort);
    at.sin_addr.s_addr = kLoopback;
    if (listening < 0 || client < 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        return 0;
    }
    return port;
}

constexpr uint32_t kAny = INADDR_ANY;
constexpr uint32_t kLo = INADDR_LOOPBACK;

const ProbeCase kCases[] = {
    {"nothing on the port", freedPort, kPortBindable},
    {"listener on 0.0.0.0", listening<kAny, false>, kPortInUse},
    {"listener on 0.0.0.0, SO_REUSEADDR", listening<kAny, true>, kPortInUse},
    {"listener on 127.0.0.1", listening<kLo, false>, kPortInUse},
    {"listener on 127.0.0.1, SO_REUSEADDR", listening<kLo, true>, kPortInUse},
    {"dual-stack listener on [::]", listeningOnIpv6Any<false>, kPortInUse},
    {"IPv6-only listener on [::]", listeningOnIpv6Any<true>, kPortBindable},
    // Bound and nothing more: no table of a kernel before 6.8 shows these.
    {"bound only on 0.0.0.0", boundOnly<kAny, false>, kPortInUse},
    {"bound only on 127.0.0.1", boundOnly<kLo, false>, kPortInUse},
    // As the probe's own socket is for the moment it holds the port: a
    // server with SO_REUSEADDR binds and listens beside it.
    {"bound only on 0.0.0.0, SO_REUSEADDR", boundOnly<kAny, true>, kPortBindable},
    {"bound only on 127.0.0.1, SO_REUSEADDR", boundOnly<kLo, true>, kPortBindable},
    {"TIME_WAIT on the port, no SO_REUSEADDR", timeWaitOnThePort<false>, kPortInUse},
    {"TIME_WAIT on the port, SO_REUSEADDR", timeWaitOnThePort<true>, kPortBindable},
    {"TIME_WAIT on the peer's side only", timeWaitOnThePeer, kPortBindable},
    {"orphaned FIN_WAIT2 on the port, no SO_REUSEADDR", finWait2OnThePort, kPortInUse},
    {"connection reset, no TIME_WAIT", resetOnThePort, kPortBindable},
    {"connection open, listener gone", establishedWithoutListener<false>, kPortInUse},
    {"connection open, listener gone, SO_REUSEADDR", establishedWithoutListener<true>,
     kPortBindable},
    {"outgoing connection from the port", outgoingFromThePort, kPortInUse},
};

void PrintTo(const ProbeCase& probeCase, std::ostream* out) {
    *out << probeCase.name;
}

class ProbeAgainstKernelTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeAgainstKernelTest, AnswersAsTheServersBindWould) {
    const ProbeCase& probeCase = GetParam();
    inOwnNetwork([&probeCase]() -> std::string {
        HeldSockets held;
        uint16_t port = probeCase.state(&held);
        if (port == 0) return std::string("cannot set up: ") + std::strerror(errno);
        return probeAgreesWithServer(port, probeCase.expected);
    });
}

// A case's text as a test name: "listener on 0.0.0.0" is ListenerOn0000.
std::string testNameOf(const char* text) {
    std::string name;
    bool upper = true;
    for (const char* c = text; *c != '\0'; ++c) {
        bool alnum = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                     (*c >= '0' && *c <= '9');
        if (!alnum) {
            upper = true;
            continue;
        }
        name += upper && *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c;
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(PortStates, ProbeAgainstKernelTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             return testNameOf(info.param.name);
                         });

// ---- an unprivileged run ------------------------------------------------------

// A run without CAP_NET_BIND_SERVICE, in a namespace whose
// net.ipv4.ip_unprivileged_port_start is unprivilegedStart: the kernel
// refuses it any port below that before it looks whether the port is
// taken, and the service, which binds with rights of its own, is not
// stopped by that.
struct UnprivilegedCase {
    const char* name;
    int unprivilegedStart;
    uint16_t port;
    bool heldByRoot;
    bool hideSetting;  // the setting's file reads empty, as where /proc/sys is not there
    ProbeAnswer expected;
    uint32_t failureCode;  // when expected is kProbeFailed
};

const UnprivilegedCase kUnprivilegedCases[] = {
    {"below the default start", 1024, 1023, false, false, kPortBindable, 0},
    {"below the start, held by root", 1024, 1023, true, false, kPortBindable, 0},
    {"below a raised start", 3000, 2999, false, false, kPortBindable, 0},
    {"at a raised start, held by root", 3000, 3000, true, false, kPortInUse, 0},
    {"at a lowered start", 500, 500, false, false, kPortBindable, 0},
    // Where the setting cannot be read, the kernel's default is assumed: a
    // refusal above it is a failure of the probe, not a free port.
    {"setting unreadable, below 1024", 3000, 1000, false, true, kPortBindable, 0},
    {"setting unreadable, above 1024", 3000, 2999, false, true, kProbeFailed, 5},
};

void PrintTo(const UnprivilegedCase& probeCase, std::ostream* out) {
    *out << probeCase.name;
}

class UnprivilegedProbeTest : public ::testing::TestWithParam<UnprivilegedCase> {};

// Hides the setting behind an empty file, in a mount namespace of its own.
std::string hideUnprivilegedStart() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/dev/null", "/proc/sys/net/ipv4/ip_unprivileged_port_start", nullptr, MS_BIND,
              nullptr) != 0) {
        return std::string("skip: cannot hide the setting: ") + strerror(errno);
    }
    return "";
}

TEST_P(UnprivilegedProbeTest, AnswersWhatStopsTheService) {
    const UnprivilegedCase& probeCase = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the namespace and drop to nobody";
    inOwnNetwork([&probeCase]() -> std::string {
        if (!writeProcSys("/proc/sys/net/ipv4/ip_unprivileged_port_start",
                          std::to_string(probeCase.unprivilegedStart))) {
            return "cannot set net.ipv4.ip_unprivileged_port_start";
        }
        HeldSockets held;
        if (probeCase.heldByRoot) {
            int fd = held.keep(tcpSocket(true));
            if (fd < 0 || !bindTo(fd, kAnyAddress, probeCase.port) || listen(fd, 8) != 0) {
                return "root cannot hold the port";
            }
        } else if (serverStartError(probeCase.port) != 0) {
            return "root cannot bind the port";
        }
        if (probeCase.hideSetting) {
            std::string whyNot = hideUnprivilegedStart();
            if (!whyNot.empty()) return whyNot;
        }
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            return std::string("cannot become nobody: ") + std::strerror(errno);
        }

        // The refusal that the probe must read as no refusal, where the case
        // is below the start.
        int ownError = serverStartError(probeCase.port);
        bool belowStart = probeCase.port < probeCase.unprivilegedStart;
        if (belowStart && ownError != EACCES) {
            return std::string("nobody's own bind did not fail with EACCES but: ") +
                   std::strerror(ownError);
        }
        int descriptors = lowestFreeDescriptor();
        PlatformFailure failure{"", 0};
        ProbeAnswer probed = probePort(probeCase.port, &failure);
        if (lowestFreeDescriptor() != descriptors) return "the probe left a descriptor open";
        if (probed != probeCase.expected) {
            return std::string("probe ") + nameOf(probed) + ", expected " +
                   nameOf(probeCase.expected) + " (nobody's own bind: " +
                   std::strerror(ownError) + ")";
        }
        if (probed == kProbeFailed &&
            (std::strcmp(failure.call, "bind") != 0 || failure.code != probeCase.failureCode)) {
            return std::string("failure ") + failure.call + " " + std::to_string(failure.code);
        }
        return "";
    });
}

INSTANTIATE_TEST_SUITE_P(Ports, UnprivilegedProbeTest, ::testing::ValuesIn(kUnprivilegedCases),
                         [](const ::testing::TestParamInfo<UnprivilegedCase>& info) {
                             return testNameOf(info.param.name);
                         });

// ---- when no probe can be made ------------------------------------------------

// Out of descriptors: no socket for the probe is a failed check, never a
// free port, and its code is the one the tables give for the same trouble.
TEST(ProbeFailureTest, NoDescriptorLeftIsAFailedProbe) {
    std::string failed = inChild([]() -> std::string {
        uint16_t port = 0;
        {
            HeldSockets held;
            port = freedPort(&held);
        }
        if (port == 0) return "no port";
        rlimit none{0, 0};
        if (getrlimit(RLIMIT_NOFILE, &none) != 0) return "getrlimit";
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) return "setrlimit";
        PlatformFailure failure{"", 0};
        ProbeAnswer probed = probePort(port, &failure);
        if (probed != kProbeFailed) return std::string("probe ") + nameOf(probed);
        if (std::strcmp(failure.call, "socket") != 0 || failure.code != 4) {
            return std::string("failure ") + failure.call + " " + std::to_string(failure.code);
        }
        return "";
    });
    EXPECT_EQ(failed, "");
}

}  // namespace

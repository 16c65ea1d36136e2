// Holds TCP endpoints for the tests on the real machine, for
// scripts/churn_stress.sh and for the benchmark (bench/bench.py, which
// builds it as bench_holder), under whatever file name the caller copied it
// to (the name is what portcheck prints for the owner).
//
//   test_holder [OPTION]... ENDPOINT...
//
// ENDPOINT is KIND:ADDRESS:PORT, optionally followed by options, each after
// a comma (",v6only,reuseport"):
//   listen:ADDRESS:PORT   bind and listen; PORT 0 takes a port the kernel picks
//   bind:ADDRESS:PORT     bind only, never listen
//   connect:ADDRESS:PORT  connect and hold the client end only (the server
//                         end stays with whoever listens there)
//   pair:ADDRESS:PORT     connect to a listener of this holder given earlier
//                         and accept the connection: both ends are held.
//                         PORT 0 names the last listener given before it.
//   fd:N                  hold descriptor N, a socket inherited from the
//                         program that started the holder
// ADDRESS is IPv4 or IPv6 text, brackets allowed around IPv6: 127.0.0.1,
// 0.0.0.0, ::, ::1, [::1], ::ffff:127.0.0.1. An IPv6 socket is dual-stack
// (IPV6_V6ONLY off, whatever net.ipv6.bindv6only says) unless the endpoint
// has the option v6only. Options:
//   v6only        IPV6_V6ONLY on
//   reuseport     SO_REUSEPORT on (so that sockets of one user share a port)
//   noreuseaddr   for listen: without the SO_REUSEADDR a listener otherwise
//                 has (its accepted connections then keep its port from a
//                 server that sets SO_REUSEADDR)
//   reuseaddr     for bind: SO_REUSEADDR on, as a server's socket has
//                 between its bind and its listen (a socket that is only
//                 bound has none otherwise)
//   from=PORT     for connect: bind the wildcard address of its family and
//                 PORT first
//   device=NAME   SO_BINDTODEVICE NAME: a listener on :: bound to "lo" takes
//                 no connection from outside the machine
//   via=ADDRESS   for listen: the address its --pairs connect to (by
//                 default its own, or loopback for an unspecified one), in
//                 its family: ::ffff:127.0.0.1 makes a dual-stack listener's
//                 connections IPv4 ones
//
// OPTIONS
//   --pairs N       after the endpoints, N connected pairs (both ends) to its
//                   own listeners, round robin; an unspecified listening
//                   address is reached through loopback. Raises the
//                   open-file limit as far as needed.
//   --lifetime S    exit after S seconds at the latest (default 600).
//   --reset-on-close  both ends of every connection (connect, pair, --pairs)
//                   are reset when the holder ends (SO_LINGER 0) rather than
//                   left in TIME_WAIT, so that a run leaves nothing behind.
//   --exit-leader   once everything is held, the main thread calls
//                   pthread_exit while a second thread keeps the process:
//                   the thread-group leader is a zombie, and /proc/PID/fd
//                   cannot be read while /proc/PID/task/TID/fd can.
//   --private-fds   a second thread calls unshare(CLONE_FILES) and opens
//                   every endpoint in its private descriptor table, so that
//                   the sockets show only under /proc/PID/task/TID/fd; the
//                   main thread then closes its own copy of each fd:N, which
//                   the thread keeps.
//   The two thread modes can be combined.
//   --uring-busy    with --uring: a thread keeps asking the ring to register
//                   nothing new (IORING_REGISTER_PROBE) for as long as the
//                   holder runs, so that the ring's lock is taken most of
//                   the time, as by a thread that submits to it all along.
//   --sparse-rings N  once everything is held, N io_uring instances, each
//                   with a table of 16 registered-file slots left empty, as
//                   servers that register their files later keep them; the
//                   endpoints keep their descriptors. Exit status 6 when the
//                   kernel gives no io_uring.
//   --close-listeners  once everything is held (pairs included), close every
//                   listener: the connections it accepted stay.
//   --uring         once everything is held, every listener (and every
//                   fd:N) is registered as a file of an io_uring instance
//                   and its descriptor is closed, as servers using io_uring direct descriptors do:
//                   only the ring's registered files hold it. Exit status 6
//                   when the kernel gives no io_uring (the cause on stderr).
//
// Once everything is held it prints one line on standard output:
//   ready P1 P2 ...            the local port of each ENDPOINT in the order
//                              given (for connect and pair: the client end)
//   ready P1 P2 ... thread T   in a thread mode, T being the second thread
// and then holds everything until its standard input ends (EOF, closed, or
// never opened) or its lifetime is over, and exits with status 0.
//
// Exit status before "ready": 2 the command line cannot be read; 3 an
// endpoint cannot be opened; 4 the --pairs cannot be made (open-file limit,
// memory); 5 a thread mode cannot be set up. The cause goes to standard
// error.
//
// Examples:
//   test_holder listen:127.0.0.1:20001 connect:127.0.0.1:20001
//   test_holder listen:127.0.0.1:0 --pairs 6250
//   test_holder listen:::1:20001,v6only bind:0.0.0.0:20002 pair:[::1]:20001
//   test_holder --exit-leader --lifetime 30 listen:127.0.0.1:0

#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum ExitStatus {
    kExitDone = 0,
    kExitUsage = 2,
    kExitEndpoint = 3,
    kExitPairs = 4,
    kExitThreadMode = 5,
    kExitNoUring = 6,
};

enum Kind { kListen, kBind, kConnect, kPair, kInherited };

struct Endpoint {
    const char* text;
    Kind kind;
    bool v6only;
    bool reusePort;
    bool noReuseAddr;
    bool reuseAddr;
    long fromPort;  // -1: no bind before connect
    std::string device;  // SO_BINDTODEVICE, or none
    std::string via;     // where --pairs connect, or the listener's own address
    sockaddr_storage address;
    socklen_t length;
    int fd;
    uint16_t localPort;
};

struct Settings {
    std::vector<Endpoint> endpoints;
    long pairs = 0;
    long lifetimeSeconds = 600;
    bool exitLeader = false;
    bool privateFds = false;
    bool uring = false;
    bool closeListeners = false;
    bool uringBusy = false;
    bool resetOnClose = false;
    long sparseRings = 0;
};

Settings settings;
pid_t leader;
long long deadline;  // monotonic milliseconds at which the lifetime is over

uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool readNumber(const char* text, long low, long high, long* value) {
    char* end;
    errno = 0;
    long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || number < low || number > high) return false;
    *value = number;
    return true;
}

// "KIND:ADDRESS:PORT[,OPTION]..." or "fd:N" into *endpoint; false when it
// does not read so.
bool parseEndpoint(const char* text, Endpoint* endpoint) {
    std::string rest(text);
    endpoint->text = text;
    endpoint->v6only = false;
    endpoint->reusePort = false;
    endpoint->noReuseAddr = false;
    endpoint->reuseAddr = false;
    endpoint->fromPort = -1;
    endpoint->fd = -1;
    endpoint->localPort = 0;
    if (rest.compare(0, 3, "fd:") == 0) {
        long fd;
        if (!readNumber(rest.c_str() + 3, 0, 1000000, &fd)) return false;
        endpoint->kind = kInherited;
        endpoint->fd = static_cast<int>(fd);
        std::memset(&endpoint->address, 0, sizeof endpoint->address);
        return true;
    }
    size_t comma = rest.find(',');
    std::string options = comma == std::string::npos ? "" : rest.substr(comma);
    rest = rest.substr(0, comma);
    while (!options.empty()) {
        size_t next = options.find(',', 1);
        std::string option = options.substr(1, next == std::string::npos ? next : next - 1);
        options = next == std::string::npos ? "" : options.substr(next);
        if (option == "v6only") {
            endpoint->v6only = true;
        } else if (option == "reuseport") {
            endpoint->reusePort = true;
        } else if (option == "noreuseaddr") {
            endpoint->noReuseAddr = true;
        } else if (option == "reuseaddr") {
            endpoint->reuseAddr = true;
        } else if (option.compare(0, 7, "device=") == 0 && option.size() > 7) {
            endpoint->device = option.substr(7);
        } else if (option.compare(0, 4, "via=") == 0 && option.size() > 4) {
            endpoint->via = option.substr(4);
        } else if (option.compare(0, 5, "from=") != 0 ||
                   !readNumber(option.c_str() + 5, 0, 65535, &endpoint->fromPort)) {
            return false;
        }
    }
    const struct {
        const char* prefix;
        Kind kind;
    } kinds[] = {{"listen:", kListen}, {"bind:", kBind}, {"connect:", kConnect}, {"pair:", kPair}};
    bool known = false;
    for (const auto& k : kinds) {
        size_t length = std::strlen(k.prefix);
        if (rest.compare(0, length, k.prefix) == 0) {
            endpoint->kind = k.kind;
            rest.erase(0, length);
            known = true;
            break;
        }
    }
    size_t colon = rest.rfind(':');
    if (!known || colon == std::string::npos) return false;
    if (endpoint->fromPort >= 0 && endpoint->kind != kConnect) return false;
    if (!endpoint->via.empty() && endpoint->kind != kListen) return false;
    long port;
    if (!readNumber(rest.c_str() + colon + 1, 0, 65535, &port)) return false;
    std::string host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::memset(&endpoint->address, 0, sizeof endpoint->address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint->address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint->address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        if (endpoint->v6only) return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        endpoint->length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        endpoint->length = sizeof *v6;
        return true;
    }
    return false;
}

bool parseCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (std::strcmp(arg, "--pairs") == 0 && hasValue) {
            if (!readNumber(argv[++i], 0, 10000000, &settings.pairs)) return false;
        } else if (std::strcmp(arg, "--lifetime") == 0 && hasValue) {
            if (!readNumber(argv[++i], 0, 1000000, &settings.lifetimeSeconds)) return false;
        } else if (std::strcmp(arg, "--exit-leader") == 0) {
            settings.exitLeader = true;
        } else if (std::strcmp(arg, "--private-fds") == 0) {
            settings.privateFds = true;
        } else if (std::strcmp(arg, "--uring") == 0) {
            settings.uring = true;
        } else if (std::strcmp(arg, "--uring-busy") == 0) {
            settings.uringBusy = true;
        } else if (std::strcmp(arg, "--sparse-rings") == 0 && i + 1 < argc) {
            if (!readNumber(argv[++i], 1, 10000, &settings.sparseRings)) return false;
        } else if (std::strcmp(arg, "--close-listeners") == 0) {
            settings.closeListeners = true;
        } else if (std::strcmp(arg, "--reset-on-close") == 0) {
            settings.resetOnClose = true;
        } else {
            Endpoint endpoint;
            if (!parseEndpoint(arg, &endpoint)) {
                std::fprintf(stderr, "holder: cannot read '%s'\n", arg);
                return false;
            }
            if (endpoint.kind == kPair && endpoint.v6only) return false;
            settings.endpoints.push_back(endpoint);
        }
    }
    bool anyListener = false;
    for (const Endpoint& e : settings.endpoints) anyListener = anyListener || e.kind == kListen;
    return !settings.endpoints.empty() && (settings.pairs == 0 || anyListener);
}

bool raiseFileLimit(rlim_t wanted) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = wanted;
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // needs privilege
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void resetOnClose(int fd) {
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

uint16_t boundPort(int fd) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return portOf(address);
}

// The socket of a listen, bind or connect endpoint; -1 with errno set.
int openSocket(const Endpoint& e) {
    int fd = socket(e.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    int on = 1;
    int v6only = e.v6only ? 1 : 0;
    const auto* address = reinterpret_cast<const sockaddr*>(&e.address);
    bool ok = (e.address.ss_family != AF_INET6 ||
               setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0) &&
              ((e.kind == kListen ? e.noReuseAddr : !e.reuseAddr) ||
               setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
              (!e.reusePort || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0) &&
              (e.device.empty() || setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, e.device.c_str(),
                                              static_cast<socklen_t>(e.device.size() + 1)) == 0);
    if (ok && (e.kind == kListen || e.kind == kBind)) {
        ok = bind(fd, address, e.length) == 0 && (e.kind == kBind || listen(fd, 4096) == 0);
    } else if (ok) {
        if (e.fromPort >= 0) {
            // The wildcard address of the family, at fromPort.
            sockaddr_storage from;
            std::memset(&from, 0, sizeof from);
            from.ss_family = e.address.ss_family;
            if (from.ss_family == AF_INET6) {
                reinterpret_cast<sockaddr_in6&>(from).sin6_port = htons(static_cast<uint16_t>(e.fromPort));
            } else {
                reinterpret_cast<sockaddr_in&>(from).sin_port = htons(static_cast<uint16_t>(e.fromPort));
            }
            ok = bind(fd, reinterpret_cast<sockaddr*>(&from), e.length) == 0;
        }
        ok = ok && connect(fd, address, e.length) == 0;
        if (ok && settings.resetOnClose) resetOnClose(fd);
    }
    if (!ok) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Accepts the connection just made to port on one of the listeners given
// before index last. A loopback connect is complete when connect returns, so
// it waits in a backlog already; the wait only bounds a stuck kernel.
int acceptOwn(uint16_t port, size_t last) {
    std::vector<pollfd> listeners;
    for (size_t i = 0; i < last; ++i) {
        const Endpoint& e = settings.endpoints[i];
        if (e.kind == kListen && e.localPort == port) listeners.push_back({e.fd, POLLIN, 0});
    }
    if (listeners.empty()) {
        errno = ENOENT;
        return -1;
    }
    int ready = poll(listeners.data(), listeners.size(), 10000);
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    for (const pollfd& p : listeners) {
        if (!(p.revents & POLLIN)) continue;
        int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && settings.resetOnClose) resetOnClose(fd);
        return fd;
    }
    errno = EIO;
    return -1;
}

// The last listener before index last; nullptr when there is none.
const Endpoint* lastListenerBefore(size_t last) {
    const Endpoint* found = nullptr;
    for (size_t i = 0; i < last; ++i) {
        if (settings.endpoints[i].kind == kListen) found = &settings.endpoints[i];
    }
    return found;
}

// Opens every endpoint in order; an exit status.
int openEndpoints() {
    // A pair is two descriptors (its client and the end accepted), any other
    // endpoint one: no more is asked for, since raising the hard limit needs
    // a privilege that a root in a container may lack.
    rlim_t needed = 2 * static_cast<rlim_t>(settings.pairs) + 64;
    for (const Endpoint& e : settings.endpoints) needed += e.kind == kPair ? 2 : 1;
    if (!raiseFileLimit(needed)) {
        std::fprintf(stderr, "holder: cannot raise the open-file limit to %lu: %s\n",
                     static_cast<unsigned long>(needed), std::strerror(errno));
        return settings.pairs > 0 ? kExitPairs : kExitEndpoint;
    }
    for (size_t i = 0; i < settings.endpoints.size(); ++i) {
        Endpoint& e = settings.endpoints[i];
        if (e.kind == kPair && portOf(e.address) == 0) {
            const Endpoint* listener = lastListenerBefore(i);
            if (listener == nullptr) {
                std::fprintf(stderr, "holder: %s: no listener before it\n", e.text);
                return kExitUsage;
            }
            auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
            if (e.address.ss_family == AF_INET6) {
                v6->sin6_port = htons(listener->localPort);
            } else {
                v4->sin_port = htons(listener->localPort);
            }
        }
        if (e.kind == kInherited) {
            int type = 0;
            socklen_t length = sizeof type;
            if (getsockopt(e.fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) e.fd = -1;
        } else {
            e.fd = openSocket(e);
        }
        if (e.fd >= 0) e.localPort = boundPort(e.fd);
        if (e.fd >= 0 && e.kind == kPair && acceptOwn(portOf(e.address), i) < 0) e.fd = -1;
        if (e.fd < 0) {
            std::fprintf(stderr, "holder: %s: %s\n", e.text, std::strerror(errno));
            return kExitEndpoint;
        }
    }
    std::vector<const Endpoint*> listeners;
    for (const Endpoint& e : settings.endpoints) {
        if (e.kind == kListen) listeners.push_back(&e);
    }
    for (long i = 0; i < settings.pairs; ++i) {
        const Endpoint& listener = *listeners[static_cast<size_t>(i) % listeners.size()];
        Endpoint client = listener;
        client.kind = kConnect;
        client.v6only = false;
        client.device.clear();
        auto* v4 = reinterpret_cast<sockaddr_in*>(&client.address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&client.address);
        const int family = client.address.ss_family;
        if (!listener.via.empty() &&
            inet_pton(family, listener.via.c_str(),
                      family == AF_INET6 ? static_cast<void*>(&v6->sin6_addr)
                                         : static_cast<void*>(&v4->sin_addr)) != 1) {
            std::fprintf(stderr, "holder: %s: via is no address of its family\n", listener.text);
            return kExitUsage;
        }
        if (family == AF_INET6) {
            v6->sin6_port = htons(listener.localPort);
            if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
        } else {
            v4->sin_port = htons(listener.localPort);
            if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if (openSocket(client) < 0 || acceptOwn(listener.localPort, settings.endpoints.size()) < 0) {
            std::fprintf(stderr, "holder: pair %ld: %s\n", i, std::strerror(errno));
            return kExitPairs;
        }
    }
    if (settings.closeListeners) {
        for (const Endpoint& e : settings.endpoints) {
            if (e.kind == kListen) close(e.fd);
        }
    }
    return kExitDone;
}

long ringFd = -1;

// Takes the ring's lock over and over until the process ends.
void* keepRingBusy(void*) {
    const unsigned kOps = 64;
    std::vector<unsigned char> probe(sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op));
    for (;;) {
        std::memset(probe.data(), 0, probe.size());
        syscall(__NR_io_uring_register, ringFd, IORING_REGISTER_PROBE, probe.data(), kOps);
    }
    return nullptr;
}

// Moves every listener into the registered files of a new io_uring
// instance, made with raw system calls, and closes its descriptor; the
// ring's descriptor stays open. An exit status.
int keepListenersInRing() {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    long ring = syscall(__NR_io_uring_setup, 4, &params);
    if (ring < 0) {
        std::fprintf(stderr, "holder: io_uring_setup: %s\n", std::strerror(errno));
        return kExitNoUring;
    }
    std::vector<int> files;
    for (const Endpoint& e : settings.endpoints) {
        if (e.kind == kListen || e.kind == kInherited) files.push_back(e.fd);
    }
    if (syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, files.data(),
                files.size()) != 0) {
        std::fprintf(stderr, "holder: io_uring_register: %s\n", std::strerror(errno));
        return kExitNoUring;
    }
    for (int fd : files) close(fd);
    ringFd = ring;
    pthread_t busy;
    if (settings.uringBusy && pthread_create(&busy, nullptr, keepRingBusy, nullptr) != 0) {
        std::fprintf(stderr, "holder: cannot start the busy thread\n");
        return kExitThreadMode;
    }
    return kExitDone;
}

// Opens settings.sparseRings io_uring instances whose registered-file
// tables have only empty slots, and keeps them. An exit status.
int keepSparseRings() {
    std::vector<int> empty(16, -1);
    for (long i = 0; i < settings.sparseRings; ++i) {
        io_uring_params params;
        std::memset(&params, 0, sizeof params);
        long ring = syscall(__NR_io_uring_setup, 4, &params);
        if (ring < 0 || syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, empty.data(),
                                empty.size()) != 0) {
            std::fprintf(stderr, "holder: sparse io_uring: %s\n", std::strerror(errno));
            return kExitNoUring;
        }
    }
    return kExitDone;
}

// The state letter of the thread-group leader, as /proc shows it.
char leaderState() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", leader, leader);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return '?';
    char line[512];
    char state = '?';
    if (std::fgets(line, sizeof line, f) != nullptr) {
        // "pid (comm) S ...": the name may hold spaces and parentheses.
        const char* close = std::strrchr(line, ')');
        if (close != nullptr && close[1] == ' ') state = close[2];
    }
    std::fclose(f);
    return state;
}

long long millisecondsNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Prints the ready line, then holds until standard input ends or the
// lifetime is over, and ends the whole process.
[[noreturn]] void holdAndExit(bool inThread) {
    std::printf("ready");
    for (const Endpoint& e : settings.endpoints) std::printf(" %u", e.localPort);
    if (inThread) std::printf(" thread %ld", static_cast<long>(syscall(SYS_gettid)));
    std::printf("\n");
    std::fflush(stdout);
    for (;;) {
        long long left = deadline - millisecondsNow();
        if (left <= 0) break;
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, static_cast<int>(left < 60000 ? left : 60000));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (input.revents & (POLLERR | POLLNVAL)) break;
        char buffer[256];
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    _exit(kExitDone);
}

// The second thread's table is its own (1), then the main thread has
// closed its copies of the inherited descriptors (2).
std::atomic<int> privateStage{0};

void* secondThread(void*) {
    if (settings.privateFds) {
        if (unshare(CLONE_FILES) != 0) {
            std::fprintf(stderr, "holder: unshare(CLONE_FILES): %s\n", std::strerror(errno));
            _exit(kExitThreadMode);
        }
        int status = openEndpoints();
        if (status != kExitDone) _exit(status);
        privateStage = 1;
        while (privateStage != 2) usleep(1000);
    }
    if (settings.exitLeader) {
        // The leader's pthread_exit is done once /proc shows it as a zombie.
        long long giveUp = millisecondsNow() + 10000;
        while (leaderState() != 'Z') {
            if (millisecondsNow() > giveUp) {
                std::fprintf(stderr, "holder: the main thread did not end\n");
                _exit(kExitThreadMode);
            }
            usleep(1000);
        }
    }
    holdAndExit(true);
}

}  // namespace

int main(int argc, char** argv) {
    if (!parseCommandLine(argc, argv)) {
        std::fprintf(stderr,
                     "usage: %s [--pairs N] [--lifetime S] [--exit-leader] [--private-fds] [--uring] [--uring-busy] "
                     "[--sparse-rings N] [--close-listeners] [--reset-on-close] {listen|bind|connect|pair}:ADDRESS:PORT[,OPTION]... "
                     "fd:N...\n",
                     argv[0]);
        return kExitUsage;
    }
    leader = getpid();
    deadline = millisecondsNow() + settings.lifetimeSeconds * 1000LL;
    if (!settings.privateFds) {
        int status = openEndpoints();
        if (status == kExitDone && settings.uring) status = keepListenersInRing();
        if (status == kExitDone && settings.sparseRings > 0) status = keepSparseRings();
        if (status != kExitDone) return status;
    }
    if (!settings.exitLeader && !settings.privateFds) holdAndExit(false);

    pthread_t thread;
    int error = pthread_create(&thread, nullptr, secondThread, nullptr);
    if (error != 0) {
        std::fprintf(stderr, "holder: cannot start a thread: %s\n", std::strerror(error));
        return kExitThreadMode;
    }
    if (settings.privateFds) {
        while (privateStage != 1) usleep(1000);
        for (const Endpoint& e : settings.endpoints) {
            if (e.kind == kInherited) close(e.fd);
        }
        privateStage = 2;
    }
    if (settings.exitLeader) pthread_exit(nullptr);
    pthread_join(thread, nullptr);  // the thread ends the process
    return kExitDone;
}

// Machine state for the benchmark: processes that hold loopback TCP endpoints
// or idle with a few ordinary files open. Every mode writes "ready" on stdout
// once its state is in place, then waits for SIGTERM; each process also ends
// by itself after its lifetime, so nothing outlives a harness that was killed.
//
//   bench_fixture hold KIND PORT PAIRS LIFETIME
//       a listener on PORT and PAIRS connections to it, both ends held
//   bench_fixture listen LIFETIME KIND:PORT...
//       one listener per KIND:PORT
//   bench_fixture idle COUNT LIFETIME [FILES]
//       COUNT child processes, each with a few non-socket descriptors open,
//       and FILES more (/dev/null, opened again and again) if given
//   bench_fixture reuseport COUNT PORT LIFETIME
//       COUNT child processes, each with its own IPv4 listener on
//       127.0.0.1:PORT (SO_REUSEPORT lets them share the port)
//   bench_fixture threads COUNT FILES LIFETIME
//       FILES descriptors on /dev/null, then COUNT threads that each take a
//       copy of that table for their own (unshare(CLONE_FILES))
//   bench_fixture v6only FIRST COUNT PAIRS LIFETIME
//       COUNT IPv6-only listeners on [::1]:FIRST and the ports after it, and
//       PAIRS connections to them (round robin), both ends held
//   bench_fixture rings COUNT PORT LIFETIME
//       an IPv4 listener on 127.0.0.1:PORT kept only among the registered
//       files of an io_uring (its descriptor closed), and COUNT more rings
//       whose tables of 16 slots are all empty, as servers that register
//       their files later keep them
//
// KIND is the socket and the address it binds:
//   ipv4    an IPv4 socket on 127.0.0.1
//   dual    an IPv6 socket on :: with IPV6_V6ONLY off: it holds the port on
//           0.0.0.0 as well; bound to the loopback device, so that it takes
//           no connection from elsewhere. Its connections (hold) are IPv6
//           sockets on ::ffff:127.0.0.1.
//   mapped  an IPv6 socket on ::ffff:127.0.0.1, the IPv4 loopback address in
//           IPv6 form; so are its connections
//   ipv6    an IPv6 socket on ::1 with IPV6_V6ONLY on: no IPv4 endpoint
//   ipv6any an IPv6 socket on :: with IPV6_V6ONLY on, bound to the loopback
//           device: no IPv4 endpoint either; its connections run over ::1
// Connections of ipv4, dual and mapped all run over 127.0.0.1.

#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_fixture: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_fixture hold KIND PORT PAIRS LIFETIME |"
                 " listen LIFETIME KIND:PORT... | idle COUNT LIFETIME [FILES] |"
                 " reuseport COUNT PORT LIFETIME | threads COUNT FILES LIFETIME |"
                 " v6only FIRST COUNT PAIRS LIFETIME | rings COUNT PORT LIFETIME\n"
                 "       KIND: ipv4 | dual | mapped | ipv6 | ipv6any\n");
    std::exit(2);
}

// Room for count more descriptors than the three standard ones.
void allowDescriptors(size_t count) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
    rlim_t wanted = count + 64;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // root may raise the ceiling
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit RLIMIT_NOFILE");
}

// Endpoints are reset rather than left in TIME_WAIT when the holder ends, so
// one run of the benchmark does not leave sockets behind for the next.
void resetOnClose(int fd) {
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

enum Kind { kIpv4, kDual, kMapped, kIpv6, kIpv6Any };

bool parseKind(const char* text, size_t length, Kind* kind) {
    static const struct {
        const char* name;
        Kind kind;
    } kKinds[] = {{"ipv4", kIpv4}, {"dual", kDual}, {"mapped", kMapped}, {"ipv6", kIpv6},
                  {"ipv6any", kIpv6Any}};
    for (const auto& known : kKinds) {
        if (std::strlen(known.name) == length && std::strncmp(known.name, text, length) == 0) {
            *kind = known.kind;
            return true;
        }
    }
    return false;
}

// An address of either family, with its length.
struct Address {
    sockaddr_storage storage;
    socklen_t length;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

Address ipv4Address(unsigned port) {
    Address address;
    std::memset(&address, 0, sizeof address);
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof(sockaddr_in);
    return address;
}

Address ipv6Address(const char* text, unsigned port) {
    Address address;
    std::memset(&address, 0, sizeof address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) fail("inet_pton");
    address.length = sizeof(sockaddr_in6);
    return address;
}

// Where a listener of kind binds.
Address listenAddress(Kind kind, unsigned port) {
    switch (kind) {
        case kIpv4: return ipv4Address(port);
        case kDual:
        case kIpv6Any: return ipv6Address("::", port);
        case kMapped: return ipv6Address("::ffff:127.0.0.1", port);
        case kIpv6: break;
    }
    return ipv6Address("::1", port);
}

// Where its clients connect to.
Address connectAddress(Kind kind, unsigned port) {
    switch (kind) {
        case kIpv4: return ipv4Address(port);
        case kDual:
        case kMapped: return ipv6Address("::ffff:127.0.0.1", port);
        case kIpv6:
        case kIpv6Any: break;
    }
    return ipv6Address("::1", port);
}

// A TCP socket of kind, IPV6_V6ONLY set as the kind says.
int socketOf(Kind kind) {
    int fd = socket(kind == kIpv4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    if (kind != kIpv4) {
        int v6Only = kind == kIpv6 || kind == kIpv6Any ? 1 : 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0) {
            fail("setsockopt IPV6_V6ONLY");
        }
    }
    return fd;
}

int listenOn(Kind kind, unsigned port) {
    int fd = socketOf(kind);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (kind == kDual || kind == kIpv6Any) {
        // :: takes every address of every device; the loopback device only.
        static const char kLoopback[] = "lo";
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kLoopback, sizeof kLoopback) != 0) {
            fail("setsockopt SO_BINDTODEVICE lo");
        }
    }
    Address address = listenAddress(kind, port);
    if (bind(fd, address.get(), address.length) != 0) {
        std::fprintf(stderr, "bench_fixture: port %u: ", port);
        fail("bind");
    }
    if (listen(fd, 1024) != 0) fail("listen");
    return fd;
}

void announceReady() {
    std::printf("ready\n");
    std::fflush(stdout);
}

void waitForStop() {
    while (!stopRequested) pause();
}

void installHandlers(unsigned lifetime) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGALRM, &action, nullptr);
    alarm(lifetime);
}

int hold(Kind kind, unsigned port, size_t pairs) {
    allowDescriptors(2 * pairs + 1);
    int listener = listenOn(kind, port);
    Address address = connectAddress(kind, port);
    // Connect in batches below the listen backlog, accepting each batch.
    const size_t kBatch = 256;
    for (size_t done = 0; done < pairs;) {
        size_t batch = pairs - done < kBatch ? pairs - done : kBatch;
        for (size_t i = 0; i < batch; ++i) {
            int client = socketOf(kind);
            resetOnClose(client);
            if (connect(client, address.get(), address.length) != 0) fail("connect");
        }
        for (size_t i = 0; i < batch; ++i) {
            int server = accept(listener, nullptr, nullptr);
            if (server < 0) fail("accept");
            resetOnClose(server);
        }
        done += batch;
    }
    announceReady();
    waitForStop();
    return 0;  // the kernel closes every descriptor at exit
}

// specs: KIND:PORT each.
int listenMany(char** specs, int count) {
    allowDescriptors(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* colon = std::strchr(specs[i], ':');
        Kind kind;
        if (colon == nullptr || !parseKind(specs[i], static_cast<size_t>(colon - specs[i]), &kind)) {
            usage();
        }
        char* end = nullptr;
        unsigned long port = std::strtoul(colon + 1, &end, 10);
        if (end == colon + 1 || *end != '\0' || port == 0 || port > 65535) usage();
        listenOn(kind, static_cast<unsigned>(port));
    }
    announceReady();
    waitForStop();
    return 0;
}

// Threads that each copy the process's descriptor table for their own.
void* ownTable(void* ready) {
    if (unshare(CLONE_FILES) != 0) fail("unshare CLONE_FILES");
    char byte = 1;
    if (write(*static_cast<int*>(ready), &byte, 1) != 1) fail("write");
    for (;;) pause();
    return nullptr;
}

int threadsWithOwnTables(size_t count, size_t files) {
    allowDescriptors(files + 8);
    int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0) fail("open /dev/null");
    for (size_t i = 1; i < files; ++i) {
        if (dup(nothing) < 0) fail("dup");
    }
    int ready[2];
    if (pipe(ready) != 0) fail("pipe");
    for (size_t i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ownTable, &ready[1]) != 0) fail("pthread_create");
    }
    char byte;
    for (size_t i = 0; i < count; ++i) {
        if (read(ready[0], &byte, 1) != 1) fail("read");
    }
    announceReady();
    waitForStop();
    _exit(0);  // the threads wait for ever
}

int ipv6OnlyListeners(unsigned first, size_t count, size_t pairs) {
    allowDescriptors(count + 2 * pairs);
    std::vector<int> listeners;
    for (size_t i = 0; i < count; ++i) {
        listeners.push_back(listenOn(kIpv6, first + static_cast<unsigned>(i)));
    }
    const size_t kBatch = 256;
    for (size_t done = 0; done < pairs;) {
        size_t batch = pairs - done < kBatch ? pairs - done : kBatch;
        for (size_t i = 0; i < batch; ++i) {
            size_t which = (done + i) % count;
            Address address = connectAddress(kIpv6, first + static_cast<unsigned>(which));
            int client = socketOf(kIpv6);
            resetOnClose(client);
            if (connect(client, address.get(), address.length) != 0) fail("connect");
            int server = accept(listeners[which], nullptr, nullptr);
            if (server < 0) fail("accept");
            resetOnClose(server);
        }
        done += batch;
    }
    announceReady();
    waitForStop();
    return 0;
}

// A child of idle or reuseport: puts its descriptors in place, tells the
// parent over readyPipe, and waits to be stopped.
struct ChildSetup {
    const char* self;  // idle: the fixture's own binary, opened as a file
    size_t files;      // idle: descriptors on /dev/null besides the first
    unsigned port;     // reuseport: the shared port
};

bool idleDescriptors(const ChildSetup& setup) {
    int nothing = open("/dev/null", O_RDONLY);
    int file = open(setup.self, O_RDONLY);
    int ends[2];
    if (nothing < 0 || file < 0 || pipe(ends) != 0) return false;
    for (size_t i = 0; i < setup.files; ++i) {
        if (dup(nothing) < 0) return false;
    }
    return true;
}

bool reusePortListener(const ChildSetup& setup) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return false;
    Address address = ipv4Address(setup.port);
    return bind(fd, address.get(), address.length) == 0 && listen(fd, 16) == 0;
}

[[noreturn]] void runChild(int readyPipe, bool (*prepare)(const ChildSetup&),
                           const ChildSetup& setup) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!prepare(setup)) _exit(1);
    char byte = 1;
    if (write(readyPipe, &byte, 1) != 1) _exit(1);
    close(readyPipe);
    while (!stopRequested) pause();
    _exit(0);
}

// count children, each prepared by prepare; "ready" once all of them are.
int children(size_t count, bool (*prepare)(const ChildSetup&), const ChildSetup& setup) {
    int ready[2];
    if (pipe(ready) != 0) fail("pipe");
    std::vector<pid_t> started;
    started.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "bench_fixture: fork: %s\n", std::strerror(errno));
            break;
        }
        if (child == 0) {
            close(ready[0]);
            runChild(ready[1], prepare, setup);
        }
        started.push_back(child);
    }
    close(ready[1]);
    size_t readyCount = 0;
    char byte;
    while (readyCount < started.size() && read(ready[0], &byte, 1) == 1) ++readyCount;
    close(ready[0]);
    if (readyCount == count) {
        announceReady();
        waitForStop();
    } else {
        std::fprintf(stderr, "bench_fixture: %zu of %zu children ready\n", readyCount, count);
    }
    for (pid_t child : started) kill(child, SIGTERM);
    for (pid_t child : started) waitpid(child, nullptr, 0);
    return readyCount == count ? 0 : 1;
}

// A ring whose table holds files (-1: an empty slot).
void ringWith(std::vector<int>& files) {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    long ring = syscall(__NR_io_uring_setup, 4, &params);
    if (ring < 0) fail("io_uring_setup");
    if (syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, files.data(),
                files.size()) != 0) {
        fail("io_uring_register");
    }
}

int ringsBeside(size_t count, unsigned port) {
    allowDescriptors(count + 8);
    std::vector<int> listener{listenOn(kIpv4, port)};
    ringWith(listener);
    close(listener[0]);
    std::vector<int> empty(16, -1);
    for (size_t i = 0; i < count; ++i) ringWith(empty);
    announceReady();
    waitForStop();
    return 0;
}

size_t number(const char* text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0') {
        std::fprintf(stderr, "bench_fixture: not a number: %s\n", text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "hold") == 0) {
        Kind kind;
        if (!parseKind(argv[2], std::strlen(argv[2]), &kind)) usage();
        installHandlers(static_cast<unsigned>(number(argv[5])));
        return hold(kind, static_cast<unsigned>(number(argv[3])), number(argv[4]));
    }
    if (argc >= 4 && std::strcmp(argv[1], "listen") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[2])));
        return listenMany(argv + 3, argc - 3);
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "idle") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[3])));
        ChildSetup setup{"/proc/self/exe", argc == 5 ? number(argv[4]) : 0, 0};
        allowDescriptors(setup.files + 8);
        return children(number(argv[2]), idleDescriptors, setup);
    }
    if (argc == 5 && std::strcmp(argv[1], "reuseport") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[4])));
        ChildSetup setup{nullptr, 0, static_cast<unsigned>(number(argv[3]))};
        return children(number(argv[2]), reusePortListener, setup);
    }
    if (argc == 5 && std::strcmp(argv[1], "threads") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[4])));
        return threadsWithOwnTables(number(argv[2]), number(argv[3]));
    }
    if (argc == 6 && std::strcmp(argv[1], "v6only") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[5])));
        return ipv6OnlyListeners(static_cast<unsigned>(number(argv[2])), number(argv[3]),
                                 number(argv[4]));
    }
    if (argc == 5 && std::strcmp(argv[1], "rings") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[4])));
        return ringsBeside(number(argv[2]), static_cast<unsigned>(number(argv[3])));
    }
    usage();
}

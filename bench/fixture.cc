// Machine state for the benchmark: processes that hold loopback TCP endpoints
// or idle with a few ordinary files open. Every mode writes "ready" on stdout
// once its state is in place, then waits for SIGTERM; each process also ends
// by itself after its lifetime, so nothing outlives a harness that was killed.
//
//   bench_fixture hold PORT PAIRS LIFETIME    a listener on 127.0.0.1:PORT and
//                                             PAIRS connections to it, both ends
//   bench_fixture listen PORT COUNT LIFETIME  listeners on PORT .. PORT+COUNT-1
//   bench_fixture idle COUNT LIFETIME         COUNT child processes, each with a
//                                             few non-socket descriptors open

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

void fail(const char* what) {
    std::fprintf(stderr, "bench_fixture: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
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

sockaddr_in loopback(unsigned port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listenOn(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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

int hold(unsigned port, size_t pairs) {
    allowDescriptors(2 * pairs + 1);
    int listener = listenOn(port);
    sockaddr_in address = loopback(port);
    // Connect in batches below the listen backlog, accepting each batch.
    const size_t kBatch = 256;
    for (size_t done = 0; done < pairs;) {
        size_t batch = pairs - done < kBatch ? pairs - done : kBatch;
        for (size_t i = 0; i < batch; ++i) {
            int client = socket(AF_INET, SOCK_STREAM, 0);
            if (client < 0) fail("socket");
            resetOnClose(client);
            if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                fail("connect");
            }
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

int listenMany(unsigned port, size_t count) {
    allowDescriptors(count);
    for (size_t i = 0; i < count; ++i) listenOn(port + static_cast<unsigned>(i));
    announceReady();
    waitForStop();
    return 0;
}

// A process with nothing but ordinary descriptors: a file, a pipe, /dev/null.
void idleChild(int readyPipe, const char* self) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int nothing = open("/dev/null", O_RDONLY);
    int file = open(self, O_RDONLY);
    int ends[2];
    if (nothing < 0 || file < 0 || pipe(ends) != 0) _exit(1);
    char byte = 1;
    if (write(readyPipe, &byte, 1) != 1) _exit(1);
    close(readyPipe);
    while (!stopRequested) pause();
    _exit(0);
}

int idle(size_t count, const char* self) {
    int ready[2];
    if (pipe(ready) != 0) fail("pipe");
    std::vector<pid_t> children;
    children.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "bench_fixture: fork: %s\n", std::strerror(errno));
            break;
        }
        if (child == 0) {
            close(ready[0]);
            idleChild(ready[1], self);
        }
        children.push_back(child);
    }
    close(ready[1]);
    size_t started = 0;
    char byte;
    while (started < children.size() && read(ready[0], &byte, 1) == 1) ++started;
    close(ready[0]);
    if (started == count) {
        announceReady();
        waitForStop();
    }
    for (pid_t child : children) kill(child, SIGTERM);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    return started == count ? 0 : 1;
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
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[4])));
        return hold(static_cast<unsigned>(number(argv[2])), number(argv[3]));
    }
    if (argc == 5 && std::strcmp(argv[1], "listen") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[4])));
        return listenMany(static_cast<unsigned>(number(argv[2])), number(argv[3]));
    }
    if (argc == 4 && std::strcmp(argv[1], "idle") == 0) {
        installHandlers(static_cast<unsigned>(number(argv[3])));
        return idle(number(argv[2]), "/proc/self/exe");
    }
    std::fprintf(stderr,
                 "usage: bench_fixture hold PORT PAIRS LIFETIME | listen PORT COUNT LIFETIME |"
                 " idle COUNT LIFETIME\n");
    return 2;
}

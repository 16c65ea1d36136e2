// Machine state for the benchmark beside its endpoints (those are held by
// the tests' holder, tests/support/holder.cc, built as bench_holder):
// processes that idle with a few ordinary files open, owners that share one
// port, threads with tables of their own. Every mode writes "ready" on
// stdout once its state is in place, then waits for SIGTERM; each process
// also ends by itself after its lifetime, so nothing outlives a harness that
// was killed.
//
//   bench_fixture idle COUNT LIFETIME [FILES]
//       COUNT child processes, each with a few non-socket descriptors open,
//       and FILES more (/dev/null, opened again and again) if given
//   bench_fixture reuseport COUNT PORT LIFETIME
//       COUNT child processes, each with its own IPv4 listener on
//       127.0.0.1:PORT (SO_REUSEPORT lets them share the port)
//   bench_fixture threads COUNT FILES LIFETIME
//       FILES descriptors on /dev/null, then COUNT threads that each take a
//       copy of that table for their own (unshare(CLONE_FILES))

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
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

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_fixture: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_fixture idle COUNT LIFETIME [FILES] |"
                 " reuseport COUNT PORT LIFETIME | threads COUNT FILES LIFETIME\n");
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
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(setup.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           listen(fd, 16) == 0;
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
    usage();
}

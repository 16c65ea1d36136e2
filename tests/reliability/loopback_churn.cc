// Loopback connection churn: connects to its own listener on 127.0.0.1 and
// closes again, as fast as asked, so that the TCP table keeps changing and
// fills with TIME_WAIT endpoints while something else reads it.
//
//   loopback_churn --seconds S [--rate PER_SECOND] [--threads T] [--port P]
//                  [--reset 1] [--ipv6 1]
//
// --reset 1 closes each connection with a reset (SO_LINGER 0), which leaves
// no TIME_WAIT behind; --ipv6 1 churns on ::1 instead of 127.0.0.1.
//
// Prints "ready P" once the listener on port P is up and, when the time is over
// or on SIGTERM/SIGINT, "churn: N connections in S s (R per second)". Without
// --port the listening port is one the kernel picks, so it and every
// connection lie in the ephemeral range, away from the ports the checks are
// asked about; with it, the accepted ends churn at port P.

#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t signalled = 0;
std::atomic<bool> stopping{false};
std::atomic<long> connections{0};
bool resetOnClose = false;
bool useIpv6 = false;

void onSignal(int) {
    signalled = 1;
}

double secondsSince(const timespec& start) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - start.tv_sec) +
           static_cast<double>(t.tv_nsec - start.tv_nsec) / 1e9;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

void acceptLoop(int listener) {
    while (!stopping) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) close(fd);
    }
}

sockaddr_in6 loopback6(uint16_t port) {
    sockaddr_in6 address;
    std::memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    return address;
}

// Each client keeps its share of the rate: it sleeps whenever it is ahead.
void connectLoop(uint16_t port, double ratePerThread, timespec start) {
    sockaddr_in address = loopback(port);
    sockaddr_in6 address6 = loopback6(port);
    sockaddr* target = useIpv6 ? reinterpret_cast<sockaddr*>(&address6)
                               : reinterpret_cast<sockaddr*>(&address);
    socklen_t targetLength = useIpv6 ? sizeof address6 : sizeof address;
    long made = 0;
    while (!stopping) {
        double due = static_cast<double>(made) / ratePerThread;
        double ahead = due - secondsSince(start);
        if (ahead > 0.0005) {
            usleep(static_cast<useconds_t>(ahead * 1e6));
            continue;
        }
        int fd = socket(useIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        if (connect(fd, target, targetLength) == 0) {
            ++connections;
        }
        if (resetOnClose) {
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(fd);
        ++made;
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    double rate = 10000;
    int threads = 2;
    long listenPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rate") == 0) {
            rate = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            threads = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--port") == 0) {
            listenPort = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--reset") == 0) {
            resetOnClose = std::atoi(argv[i + 1]) != 0;
        } else if (std::strcmp(argv[i], "--ipv6") == 0) {
            useIpv6 = std::atoi(argv[i + 1]) != 0;
        }
    }
    if (seconds <= 0 || rate <= 0 || threads <= 0 || listenPort < 0 || listenPort > 65535 ||
        argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: %s --seconds S [--rate PER_SECOND] [--threads T] [--port P] "
                     "[--reset 1] [--ipv6 1]\n",
                     argv[0]);
        return 2;
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    int listener = socket(useIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(static_cast<uint16_t>(listenPort));
    sockaddr_in6 address6 = loopback6(static_cast<uint16_t>(listenPort));
    sockaddr* own = useIpv6 ? reinterpret_cast<sockaddr*>(&address6)
                            : reinterpret_cast<sockaddr*>(&address);
    socklen_t length = useIpv6 ? sizeof address6 : sizeof address;
    if (listener < 0 || bind(listener, own, length) != 0 || listen(listener, 4096) != 0 ||
        getsockname(listener, own, &length) != 0) {
        std::perror("listener");
        return 3;
    }
    uint16_t port = ntohs(useIpv6 ? address6.sin6_port : address.sin_port);
    std::printf("ready %u\n", port);
    std::fflush(stdout);

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::thread acceptor(acceptLoop, listener);
    std::vector<std::thread> clients;
    for (int i = 0; i < threads; ++i) {
        clients.emplace_back(connectLoop, port, rate / threads, start);
    }
    while (!signalled && secondsSince(start) < seconds) usleep(20 * 1000);

    stopping = true;
    for (std::thread& client : clients) client.join();
    shutdown(listener, SHUT_RDWR);  // wakes the blocked accept
    acceptor.join();
    close(listener);

    double elapsed = secondsSince(start);
    long made = connections.load();
    std::printf("churn: %ld connections in %.1f s (%.0f per second)\n", made, elapsed,
                static_cast<double>(made) / elapsed);
    return 0;
}

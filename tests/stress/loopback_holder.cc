// Holds loopback TCP endpoints until it is killed, for the tests and the
// churn script that need a program of a chosen name holding chosen ports.
// Copy or link the binary under the name the test wants to see.
//
//   loopback_holder [--listen PORT]... [--pairs N]
//
// --listen PORT  listen on 127.0.0.1:PORT (0: a port the kernel picks)
// --pairs N      also open N connected pairs to its own listeners, round
//                robin (2 endpoints each), raising the open-file limit
//
// Prints "ready PORT..." (the listening ports) on one line once everything
// is held, then waits for a signal. Exit status 2: bad arguments; 3: a port
// could not be taken; 4: the pairs could not be made (limits, memory).

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int listenOn(uint16_t port, uint16_t* boundPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *boundPort = ntohs(address.sin_port);
    return fd;
}

bool raiseFileLimit(rlim_t wanted) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = wanted;
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // needs privilege
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A connect to a loopback listener completes at once; accepting right after
// keeps the backlog at one.
bool openPair(int listener, uint16_t port) {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) return false;
    sockaddr_in address = loopback(port);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        return false;
    }
    int server = accept(listener, nullptr, nullptr);
    if (server < 0) {
        close(client);
        return false;
    }
    return true;  // both stay open until the process ends
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint16_t> wantedPorts;
    long pairs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            long port = std::strtol(argv[++i], nullptr, 10);
            if (port < 0 || port > 65535) return 2;
            wantedPorts.push_back(static_cast<uint16_t>(port));
        } else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs = std::strtol(argv[++i], nullptr, 10);
            if (pairs < 0) return 2;
        } else {
            std::fprintf(stderr, "usage: %s [--listen PORT]... [--pairs N]\n", argv[0]);
            return 2;
        }
    }
    if (pairs > 0 && wantedPorts.empty()) return 2;

    if (pairs > 0 && !raiseFileLimit(static_cast<rlim_t>(2 * pairs + wantedPorts.size() + 64))) {
        std::fprintf(stderr, "cannot raise the open-file limit: %s\n", std::strerror(errno));
        return 4;
    }

    std::vector<int> listeners;
    std::vector<uint16_t> ports;
    for (uint16_t wanted : wantedPorts) {
        uint16_t port = 0;
        int fd = listenOn(wanted, &port);
        if (fd < 0) {
            std::fprintf(stderr, "cannot listen on port %u: %s\n", wanted, std::strerror(errno));
            return 3;
        }
        listeners.push_back(fd);
        ports.push_back(port);
    }
    for (long i = 0; i < pairs; ++i) {
        size_t which = static_cast<size_t>(i) % listeners.size();
        if (!openPair(listeners[which], ports[which])) {
            std::fprintf(stderr, "pair %ld: %s\n", i, std::strerror(errno));
            return 4;
        }
    }

    std::printf("ready");
    for (uint16_t port : ports) std::printf(" %u", port);
    std::printf("\n");
    std::fflush(stdout);
    for (;;) pause();
}

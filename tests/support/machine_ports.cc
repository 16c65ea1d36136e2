#include "machine_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace {

// Local ports of every IPv4 and IPv6 TCP socket of the machine.
std::set<unsigned> portsInUse() {
    std::set<unsigned> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = std::fopen(table, "re");
        if (f == nullptr) continue;
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned port;
            // "  12: 0100007F:4E21 ..." (an IPv6 address is 32 digits long)
            if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x", &port) == 1) ports.insert(port);
        }
        std::fclose(f);
    }
    return ports;
}

bool bindable(const char* address, unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

unsigned findFreeRegion(unsigned width) {
    unsigned ephemeralLow = 32768, ephemeralHigh = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (std::fscanf(f, "%u %u", &ephemeralLow, &ephemeralHigh) != 2) {
            ephemeralLow = 32768;
            ephemeralHigh = 60999;
        }
        std::fclose(f);
    }
    const unsigned kAlignment = 256, kOffset = 256 - 16;
    const std::set<unsigned> used = portsInUse();
    const unsigned first = 79 * kAlignment + kOffset;  // 20464
    const unsigned count = (32000 - first) / kAlignment;
    for (unsigned i = 0; i < count; ++i) {
        unsigned base = first + (static_cast<unsigned>(getpid()) + i) % count * kAlignment;
        unsigned last = base + width - 1;
        if (last >= ephemeralLow && base <= ephemeralHigh) continue;
        bool free = true;
        for (unsigned port = base; free && port <= last; ++port) {
            free = used.count(port) == 0 && bindable("127.0.0.1", port) &&
                   bindable("127.0.0.2", port) && bindable("127.0.1.1", port);
        }
        if (free) return base;
    }
    return 0;
}

bool ipv4PortHeld(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool opened = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    return !opened;
}

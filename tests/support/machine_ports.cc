#include "machine_ports.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

bool kernelDumpsBoundSockets() {
    int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bool seen = false;
    if (bound >= 0 && diag >= 0 && bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(bound, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = 1;
        message.request.sdiag_family = AF_INET;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0u;
        bool done = send(diag, &message, sizeof message, 0) != sizeof message;
        static char buffer[64 * 1024];
        while (!done && !seen) {
            ssize_t got = recv(diag, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            size_t left = static_cast<size_t>(got);
            for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const inet_diag_msg* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (row->id.idiag_sport == a.sin_port) seen = true;
            }
        }
    }
    if (diag >= 0) close(diag);
    if (bound >= 0) close(bound);
    return seen;
}

// The least work that answers "which process holds each IPv4 TCP endpoint" on
// Linux, as a yardstick: a netlink sock_diag dump of the IPv4 TCP sockets and
// one of the IPv6 TCP sockets (a socket on an IPv4-mapped address, or on ::
// without IPV6_V6ONLY, holds an IPv4 endpoint too), then one full walk of
// /proc/*/fd that maps socket inodes to pids. No sorting, no process names,
// no early stop. Prints how many sockets hold an IPv4 endpoint and how many
// of them it found an owner for, then how many of those are IPv6 sockets and
// how many IPv6 sockets it left out.

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Open addressing from socket inode to owning pid; inode 0 marks a free slot.
struct OwnerTable {
    uint32_t* inodes = nullptr;
    uint32_t* pids = nullptr;
    size_t count = 0;
    size_t mask = 0;
};

size_t slotOf(uint32_t inode, size_t mask) { return (inode * 2654435761u) & mask; }

bool grow(OwnerTable* table);

bool insert(OwnerTable* table, uint32_t inode) {
    if (inode == 0) return true;
    if ((table->count + 1) * 2 > table->mask + 1 && !grow(table)) return false;
    size_t slot = slotOf(inode, table->mask);
    while (table->inodes[slot] != 0) {
        if (table->inodes[slot] == inode) return true;
        slot = (slot + 1) & table->mask;
    }
    table->inodes[slot] = inode;
    table->pids[slot] = 0;
    ++table->count;
    return true;
}

bool grow(OwnerTable* table) {
    OwnerTable bigger;
    size_t slots = table->mask ? (table->mask + 1) * 2 : 4096;
    bigger.inodes = static_cast<uint32_t*>(std::calloc(slots, sizeof(uint32_t)));
    bigger.pids = static_cast<uint32_t*>(std::malloc(slots * sizeof(uint32_t)));
    bigger.mask = slots - 1;
    if (bigger.inodes == nullptr || bigger.pids == nullptr) return false;
    for (size_t i = 0; table->mask && i <= table->mask; ++i) {
        if (table->inodes[i] != 0) insert(&bigger, table->inodes[i]);
    }
    std::free(table->inodes);
    std::free(table->pids);
    *table = bigger;
    return true;
}

uint32_t* ownerOf(OwnerTable* table, uint32_t inode) {
    size_t slot = slotOf(inode, table->mask);
    while (table->inodes[slot] != 0) {
        if (table->inodes[slot] == inode) return &table->pids[slot];
        slot = (slot + 1) & table->mask;
    }
    return nullptr;
}

// Counts of one run: sockets that hold an IPv4 endpoint (inode 0, no
// holder, included), the IPv6 sockets among them, the IPv6 sockets left out.
struct Counts {
    size_t sockets = 0;
    size_t ipv6 = 0;
    size_t ipv6Only = 0;
};

bool isMapped(const uint32_t address[4]) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
}

// An IPv6 socket on :: holds the IPv4 port too unless IPV6_V6ONLY is on;
// the kernel reports the flag with every IPv6 socket.
bool isDualStack(const inet_diag_msg* diag, size_t payloadLength) {
    const uint32_t* source = diag->id.idiag_src;
    if ((source[0] | source[1] | source[2] | source[3]) != 0) return false;
    size_t skip = NLMSG_ALIGN(sizeof *diag);
    if (payloadLength < skip) return false;
    auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(diag) + skip);
    size_t left = payloadLength - skip;
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY) {
            return *static_cast<const uint8_t*>(RTA_DATA(attribute)) == 0;
        }
    }
    return true;
}

// One dump of family's TCP sockets over sock.
bool dump(int sock, uint8_t family, uint32_t sequence, OwnerTable* table, Counts* counts) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != sizeof message) {
        return false;
    }
    static char buffer[32 * 1024];
    for (;;) {
        ssize_t got = recv(sock, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        size_t left = static_cast<size_t>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
            auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            if (diag->idiag_family == AF_INET6) {
                if (!isMapped(diag->id.idiag_src) &&
                    !isDualStack(diag, header->nlmsg_len - NLMSG_HDRLEN)) {
                    ++counts->ipv6Only;
                    continue;
                }
                ++counts->ipv6;
            }
            ++counts->sockets;
            if (!insert(table, diag->idiag_inode)) return false;
        }
    }
}

// Both families over one netlink socket, one dump after the other.
bool dumpBoth(OwnerTable* table, Counts* counts) {
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) return false;
    bool done = dump(sock, AF_INET, 1, table, counts) && dump(sock, AF_INET6, 2, table, counts);
    close(sock);
    return done;
}

// Walks every /proc/<pid>/fd; returns how many sockets got an owner.
size_t walk(OwnerTable* table) {
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    static char procEntries[32 * 1024];
    static char fdEntries[32 * 1024];
    size_t owned = 0;
    for (;;) {
        long got = getdents64(proc, procEntries, sizeof procEntries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(procEntries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] < '1' || name[0] > '9') continue;
            char path[32];
            size_t n = std::strlen(name);
            if (n > 20) continue;
            std::memcpy(path, name, n);
            std::memcpy(path + n, "/fd", 4);
            int fds = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fds < 0) continue;
            uint32_t pid = static_cast<uint32_t>(std::strtoul(name, nullptr, 10));
            for (;;) {
                long gotFds = getdents64(fds, fdEntries, sizeof fdEntries);
                if (gotFds <= 0) break;
                for (long fdAt = 0; fdAt < gotFds;) {
                    auto* fdEntry = reinterpret_cast<dirent64*>(fdEntries + fdAt);
                    fdAt += fdEntry->d_reclen;
                    if (fdEntry->d_name[0] == '.') continue;
                    char link[32];
                    ssize_t length = readlinkat(fds, fdEntry->d_name, link, sizeof link);
                    if (length < 10 || std::memcmp(link, "socket:[", 8) != 0) continue;
                    uint32_t inode = 0;
                    for (ssize_t i = 8; i < length - 1; ++i) inode = inode * 10 + (link[i] - '0');
                    uint32_t* owner = ownerOf(table, inode);
                    if (owner != nullptr && *owner == 0) {
                        *owner = pid;
                        ++owned;
                    }
                }
            }
            close(fds);
        }
    }
    close(proc);
    return owned;
}

}  // namespace

int main() {
    OwnerTable table;
    if (!grow(&table)) return 1;
    Counts counts;
    if (!dumpBoth(&table, &counts)) {
        std::fprintf(stderr, "bench_floor: the socket dump failed\n");
        return 1;
    }
    size_t owned = walk(&table);
    std::printf("sockets %zu owned %zu ipv6 %zu ipv6-only %zu\n", counts.sockets, owned,
                counts.ipv6, counts.ipv6Only);
    std::free(table.inodes);
    std::free(table.pids);
    return 0;
}

// The least work that answers "which process holds each IPv4 TCP endpoint"
// on Linux, as a yardstick for portcheck's run time. Two forms:
//
//   bench_floor
//       the floor: a netlink sock_diag dump of every IPv4 TCP socket and one
//       of every IPv6 TCP socket (a socket on an IPv4-mapped address, or on
//       :: without IPV6_V6ONLY, holds an IPv4 endpoint too), then one walk
//       of every /proc/<pid>/fd that maps socket inodes to pids. No sorting,
//       no names, no early stop. Prints
//       "sockets S owned O ipv6 H ipv6-only V": the sockets that hold an
//       IPv4 endpoint, how many of them got an owner, how many of them are
//       IPv6 sockets, how many IPv6-only sockets it left out.
//   bench_floor ZEL HTTP HTTPS COUNT
//       the least work a run on these blocks (portcheck's own arguments)
//       must do: one dump of both families in one walk of the kernel's
//       table, asking for the block ports only (a sock_diag bytecode filter
//       on the source port); if no
//       socket in a block holds an IPv4 endpoint, nothing more; otherwise one
//       walk of every /proc/<pid>/fd that finds every holder of those
//       sockets (a socket may have several), reading the executable link of
//       each holding process once. Prints the same four counts, then
//       "holders N named P": the holds found and the processes named.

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
    if (bigger.inodes == nullptr || bigger.pids == nullptr) {
        std::free(bigger.inodes);
        std::free(bigger.pids);
        return false;
    }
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

// The three blocks of a run, each as its first and last port.
struct Blocks {
    uint16_t first[3];
    uint16_t last[3];
};

// Counts of one run: sockets that hold an IPv4 endpoint (inode 0, no
// holder, included), the IPv6 sockets among them, the IPv6 sockets left
// out; and of the walk, sockets that got an owner, every hold found, the
// processes named.
struct Counts {
    size_t sockets = 0;
    size_t ipv6 = 0;
    size_t ipv6Only = 0;
    size_t owned = 0;
    size_t holds = 0;
    size_t named = 0;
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

// sock_diag's filter program for "the source port lies in one of the
// blocks". The kernel runs it op by op: a true test moves on by `yes` bytes,
// a false one by `no`; landing exactly on the end accepts the socket, four
// bytes past it rejects. A port test is two ops, the second holding the
// port. Between blocks sits a jump whose `yes` (never taken) leads into the
// next block, because the kernel's check of the program only follows `yes`
// moves and refuses a `no` that lands anywhere they do not reach.
constexpr size_t kBlockOps = 5;  // >= first (2 ops), <= last (2 ops), jump
constexpr size_t kFilterBytes = (3 * kBlockOps - 1) * sizeof(inet_diag_bc_op);

void buildFilter(const Blocks& blocks, inet_diag_bc_op (&program)[3 * kBlockOps - 1]) {
    const unsigned step = sizeof(inet_diag_bc_op);
    const unsigned end = kFilterBytes;
    for (unsigned block = 0; block < 3; ++block) {
        unsigned at = block * kBlockOps * step;
        bool last = block == 2;
        unsigned next = last ? end + 4 : at + kBlockOps * step;  // where a miss goes
        inet_diag_bc_op* op = program + block * kBlockOps;
        op[0] = {INET_DIAG_BC_S_GE, static_cast<uint8_t>(2 * step),
                 static_cast<uint16_t>(next - at)};
        op[1] = {0, 0, blocks.first[block]};
        op[2] = {INET_DIAG_BC_S_LE, static_cast<uint8_t>(2 * step),
                 static_cast<uint16_t>(next - (at + 2 * step))};
        op[3] = {0, 0, blocks.last[block]};
        if (!last) {
            op[4] = {INET_DIAG_BC_JMP, static_cast<uint8_t>(step),
                     static_cast<uint16_t>(end - (at + 4 * step))};
        }
    }
}

// One dump of family's TCP sockets over sock (AF_UNSPEC: both families in
// the one walk of the older inet_diag request, TCPDIAG_GETSOCK), of the
// block ports only when blocks is given.
bool dump(int sock, uint8_t family, uint32_t sequence, const Blocks* blocks, OwnerTable* table,
          Counts* counts) {
    struct {
        nlmsghdr header;
        union {
            inet_diag_req_v2 byFamily;
            inet_diag_req bothFamilies;
        } request;
        unsigned char filter[RTA_LENGTH(kFilterBytes)];  // room for the filter's attribute
    } message;
    std::memset(&message, 0, sizeof message);
    const uint16_t type = family == AF_UNSPEC ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
    const size_t requestLength = family == AF_UNSPEC ? sizeof(inet_diag_req)
                                                      : sizeof(inet_diag_req_v2);
    size_t length = NLMSG_LENGTH(requestLength);
    if (family == AF_UNSPEC) {
        message.request.bothFamilies.idiag_states = ~0u;
    } else {
        message.request.byFamily.sdiag_family = family;
        message.request.byFamily.sdiag_protocol = IPPROTO_TCP;
        message.request.byFamily.idiag_states = ~0u;
    }
    if (blocks != nullptr) {
        rtattr filterHeader;
        filterHeader.rta_type = INET_DIAG_REQ_BYTECODE;
        filterHeader.rta_len = RTA_LENGTH(kFilterBytes);
        inet_diag_bc_op filter[3 * kBlockOps - 1];
        static_assert(sizeof filter == kFilterBytes, "the filter is packed");
        buildFilter(*blocks, filter);
        unsigned char* at = reinterpret_cast<unsigned char*>(&message) + length;
        std::memcpy(at, &filterHeader, sizeof filterHeader);
        std::memcpy(at + sizeof filterHeader, filter, kFilterBytes);
        length += RTA_LENGTH(kFilterBytes);
    }
    message.header.nlmsg_len = static_cast<uint32_t>(length);
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock, &message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(length)) {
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
            if (header->nlmsg_type != type) return false;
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

// Both families over one netlink socket: the floor's one dump after the
// other; the least work's in one walk.
bool dumpBoth(const Blocks* blocks, OwnerTable* table, Counts* counts) {
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) return false;
    bool done = blocks != nullptr ? dump(sock, AF_UNSPEC, 1, blocks, table, counts)
                                  : dump(sock, AF_INET, 1, blocks, table, counts) &&
                                        dump(sock, AF_INET6, 2, blocks, table, counts);
    close(sock);
    return done;
}

// Reads the executable link of /proc/<pid>; the name itself is not kept.
void readName(int proc, const char* pid, size_t pidLength) {
    char path[32];
    std::memcpy(path, pid, pidLength);
    std::memcpy(path + pidLength, "/exe", 5);
    char target[4096];
    if (readlinkat(proc, path, target, sizeof target) < 0) target[0] = '\0';
}

// Walks every /proc/<pid>/fd, counting into counts. With naming, every
// holder of a socket in the table counts and each holding process has its
// executable link read once; without, a socket's first holder is enough.
void walk(OwnerTable* table, bool naming, Counts* counts) {
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    static char procEntries[32 * 1024];
    static char fdEntries[32 * 1024];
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
            bool named = false;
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
                    if (owner == nullptr) continue;
                    if (*owner == 0) {
                        *owner = pid;
                        ++counts->owned;
                    }
                    if (!naming) continue;
                    ++counts->holds;
                    if (!named) {
                        readName(proc, name, n);
                        named = true;
                        ++counts->named;
                    }
                }
            }
            close(fds);
        }
    }
    close(proc);
}

bool parsePort(const char* text, unsigned long* port) {
    char* end = nullptr;
    *port = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && *port >= 1 && *port <= 65535;
}

// ZEL HTTP HTTPS COUNT, as portcheck takes them.
bool parseBlocks(char** arguments, Blocks* blocks) {
    unsigned long count = 0;
    if (!parsePort(arguments[3], &count)) return false;
    for (int block = 0; block < 3; ++block) {
        unsigned long first = 0;
        if (!parsePort(arguments[block], &first) || first + count - 1 > 65535) return false;
        blocks->first[block] = static_cast<uint16_t>(first);
        blocks->last[block] = static_cast<uint16_t>(first + count - 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Blocks blocks;
    if ((argc != 1 && argc != 5) || (argc == 5 && !parseBlocks(argv + 1, &blocks))) {
        std::fprintf(stderr, "usage: bench_floor [ZEL HTTP HTTPS COUNT]\n");
        return 2;
    }
    bool least = argc == 5;
    OwnerTable table;
    if (!grow(&table)) return 1;
    Counts counts;
    bool dumped = dumpBoth(least ? &blocks : nullptr, &table, &counts);
    if (dumped && (!least || counts.sockets > 0)) walk(&table, least, &counts);
    std::free(table.inodes);
    std::free(table.pids);
    if (!dumped) {
        std::fprintf(stderr, "bench_floor: the socket dump failed\n");
        return 1;
    }
    std::printf("sockets %zu owned %zu ipv6 %zu ipv6-only %zu", counts.sockets, counts.owned,
                counts.ipv6, counts.ipv6Only);
    if (least) std::printf(" holders %zu named %zu", counts.holds, counts.named);
    std::printf("\n");
    return 0;
}

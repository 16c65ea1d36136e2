// The Linux side of the platform layer: the IPv4 TCP table from a netlink
// sock_diag dump with owners found through the /proc/<pid>/fd links, and a
// process list from /proc.

#include "platform_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace linux_platform {

bool appendSocket(SocketList* list, const SocketRecord& record) {
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 1024;
        void* grown = std::realloc(list->records, capacity * sizeof(SocketRecord));
        if (grown == nullptr) return false;
        list->records = static_cast<SocketRecord*>(grown);
        list->capacity = capacity;
    }
    list->records[list->count++] = record;
    return true;
}

void freeSockets(SocketList* list) {
    std::free(list->records);
    *list = SocketList();
}

DWORD tableState(uint8_t kernelState) {
    switch (kernelState) {
        case 1: return MIB_TCP_STATE_ESTAB;
        case 2: return MIB_TCP_STATE_SYN_SENT;
        case 3: return MIB_TCP_STATE_SYN_RCVD;
        case 4: return MIB_TCP_STATE_FIN_WAIT1;
        case 5: return MIB_TCP_STATE_FIN_WAIT2;
        case 6: return MIB_TCP_STATE_TIME_WAIT;
        case 8: return MIB_TCP_STATE_CLOSE_WAIT;
        case 9: return MIB_TCP_STATE_LAST_ACK;
        case 10: return MIB_TCP_STATE_LISTEN;
        case 11: return MIB_TCP_STATE_CLOSING;
        case 12: return MIB_TCP_STATE_SYN_RCVD;  // a request socket
        default: return MIB_TCP_STATE_CLOSED;    // closed, or bound and idle
    }
}

DumpStep parseDiagDatagram(const void* data, size_t length, uint32_t sequence, SocketList* out) {
    const unsigned char* at = static_cast<const unsigned char*>(data);
    size_t left = length;
    while (left > 0) {
        // Bytes too few for a header are a message cut short, not padding.
        if (left < sizeof(nlmsghdr)) return kDumpMalformed;
        nlmsghdr header;
        std::memcpy(&header, at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) return kDumpMalformed;
        const unsigned char* payload = at + NLMSG_HDRLEN;
        size_t payloadLength = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);

        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way ends with a negative errno here.
                int status = 0;
                if (payloadLength >= sizeof status) std::memcpy(&status, payload, sizeof status);
                return status < 0 ? kDumpMalformed : kDumpDone;
            }
            if (header.nlmsg_type == NLMSG_ERROR) return kDumpMalformed;
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (payloadLength < sizeof(inet_diag_msg)) return kDumpMalformed;
                inet_diag_msg message;
                std::memcpy(&message, payload, sizeof message);
                if (message.idiag_family == AF_INET) {
                    SocketRecord record;
                    record.state = tableState(message.idiag_state);
                    record.localAddr = message.id.idiag_src[0];
                    record.localPort = message.id.idiag_sport;
                    record.remoteAddr = message.id.idiag_dst[0];
                    record.remotePort = message.id.idiag_dport;
                    record.inode = message.idiag_inode;
                    if (!appendSocket(out, record)) return kDumpNoMemory;
                }
            }
        }
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= left) break;
        at += step;
        left -= step;
    }
    return kDumpMore;
}

bool parseSocketLink(const char* text, size_t length, uint32_t* inode) {
    static const char kPrefix[] = "socket:[";
    const size_t prefixLength = sizeof kPrefix - 1;
    if (length < prefixLength + 2 || std::memcmp(text, kPrefix, prefixLength) != 0) return false;
    if (text[length - 1] != ']') return false;
    uint64_t value = 0;
    for (size_t i = prefixLength; i + 1 < length; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    *inode = static_cast<uint32_t>(value);
    return true;
}

size_t exeFileName(const char* target, size_t length, char* name, size_t nameSize) {
    static const char kDeleted[] = " (deleted)";
    const size_t deletedLength = sizeof kDeleted - 1;
    if (nameSize == 0) return 0;
    name[0] = '\0';
    if (length >= deletedLength &&
        std::memcmp(target + length - deletedLength, kDeleted, deletedLength) == 0) {
        length -= deletedLength;
    }
    size_t start = length;
    while (start > 0 && target[start - 1] != '/') --start;
    size_t nameLength = length - start;
    if (nameLength >= nameSize) return 0;
    std::memcpy(name, target + start, nameLength);
    name[nameLength] = '\0';
    return nameLength;
}

ULONG tableSizeWithHeadroom(size_t rows) {
    // A quarter more rows, and never fewer than 16 spare.
    size_t room = rows + std::max<size_t>(rows / 4, 16);
    size_t bytes = sizeof(DWORD) + room * sizeof(MIB_TCPROW2);
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
}

namespace {

// A row's place in the table as one 128-bit number: local address and port,
// then remote address and port, then owner pid, the addresses and ports in
// host order (48 + 48 + 32 bits). Comparing two of these is two integer
// compares, where comparing the rows themselves swaps bytes on every call.
struct OrderKey {
    uint64_t high;
    uint64_t low;
    uint32_t index;  // the row it was made from
};

OrderKey orderKey(DWORD localAddr, DWORD localPort, DWORD remoteAddr, DWORD remotePort, DWORD pid,
                  uint32_t index) {
    uint64_t local = static_cast<uint64_t>(ntohl(localAddr)) << 16 |
                     ntohs(static_cast<uint16_t>(localPort));
    uint64_t remote = static_cast<uint64_t>(ntohl(remoteAddr)) << 16 |
                      ntohs(static_cast<uint16_t>(remotePort));
    return {local << 16 | remote >> 32, remote << 32 | pid, index};
}

bool operator<(const OrderKey& a, const OrderKey& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

OrderKey orderKeyOf(const MIB_TCPROW2& row) {
    return orderKey(row.dwLocalAddr, row.dwLocalPort, row.dwRemoteAddr, row.dwRemotePort,
                    row.dwOwningPid, 0);
}

}  // namespace

void sortRows(MIB_TCPROW2* rows, size_t count) {
    std::sort(rows, rows + count, [](const MIB_TCPROW2& a, const MIB_TCPROW2& b) {
        return orderKeyOf(a) < orderKeyOf(b);
    });
}

}  // namespace linux_platform

using namespace linux_platform;

namespace {

// ---- small helpers over /proc -------------------------------------------

// Decimal text of a pid into out (at least 11 bytes); returns its length.
size_t formatPid(uint32_t pid, char* out) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    return n;
}

// A name made only of digits, as /proc names processes, gives its number.
bool parsePid(const char* name, uint32_t* pid) {
    if (*name == '\0') return false;
    uint64_t value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*name - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    *pid = static_cast<uint32_t>(value);
    return true;
}

// The largest record getdents64 can return: a 255-byte name, its NUL and
// the header, rounded up to 8 bytes.
constexpr size_t kLargestEntry = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

// Calls visit(name) for each entry of an open /proc directory. Entries that
// vanish while the directory is read simply do not show up.
template <typename Visit>
void forEachEntry(int directory, char* buffer, size_t bufferSize, Visit visit) {
    for (;;) {
        ssize_t got = getdents64(directory, buffer, bufferSize);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            at += entry->d_reclen;
            visit(entry->d_name);
        }
        // procfs fills the buffer until the next entry does not fit, so a
        // read that left room for any entry was the last one. Stopping here
        // saves the call that would return 0: one per process walked.
        if (static_cast<size_t>(got) + kLargestEntry <= bufferSize) return;
    }
}

int openProc() {
    return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// ---- the socket dump ----------------------------------------------------

// Kernel state masks for a dump request: every state, bound-but-idle
// included, or only listeners (TCP_LISTEN is state 10).
constexpr uint32_t kEveryState = ~0u;
constexpr uint32_t kListenersOnly = 1u << 10;

ULONG dumpSockets(SocketList* out, uint32_t states) {
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) return ERROR_NOT_SUPPORTED;

    const uint32_t sequence = 1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;

    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;

    ULONG answer = ERROR_GEN_FAILURE;
    const size_t kBufferSize = 64 * 1024;
    void* buffer = std::malloc(kBufferSize);
    if (buffer == nullptr) {
        answer = ERROR_NOT_ENOUGH_MEMORY;
    } else if (sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        for (;;) {
            sockaddr_nl sender;
            socklen_t senderLength = sizeof sender;
            ssize_t got = recvfrom(sock, buffer, kBufferSize, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (got < 0 || static_cast<size_t>(got) > kBufferSize) break;
            if (sender.nl_pid != 0) continue;  // only the kernel answers a dump
            DumpStep step = parseDiagDatagram(buffer, static_cast<size_t>(got), sequence, out);
            if (step == kDumpMore) continue;
            if (step == kDumpDone) answer = NO_ERROR;
            if (step == kDumpNoMemory) answer = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
    }
    std::free(buffer);
    close(sock);
    return answer;
}

// ---- owners: socket inode to pid ---------------------------------------

// Open addressing over the rows' inodes; inode 0 marks a free slot and is
// never looked up, since such a socket has no owner.
struct InodeIndex {
    uint32_t* inodes = nullptr;
    uint32_t* rows = nullptr;
    size_t mask = 0;
};

size_t slotOf(uint32_t inode, size_t mask) {
    return (inode * 2654435761u) & mask;
}

bool buildIndex(const SocketList& sockets, InodeIndex* index) {
    size_t slots = 16;
    while (slots < sockets.count * 2) slots *= 2;
    index->inodes = static_cast<uint32_t*>(std::calloc(slots, sizeof(uint32_t)));
    index->rows = static_cast<uint32_t*>(std::malloc(slots * sizeof(uint32_t)));
    index->mask = slots - 1;
    if (index->inodes == nullptr || index->rows == nullptr) return false;
    for (size_t i = 0; i < sockets.count; ++i) {
        uint32_t inode = sockets.records[i].inode;
        if (inode == 0) continue;
        size_t slot = slotOf(inode, index->mask);
        while (index->inodes[slot] != 0 && index->inodes[slot] != inode) slot = (slot + 1) & index->mask;
        index->inodes[slot] = inode;
        index->rows[slot] = static_cast<uint32_t>(i);
    }
    return true;
}

void freeIndex(InodeIndex* index) {
    std::free(index->inodes);
    std::free(index->rows);
}

bool findRow(const InodeIndex& index, uint32_t inode, uint32_t* row) {
    size_t slot = slotOf(inode, index.mask);
    while (index.inodes[slot] != 0) {
        if (index.inodes[slot] == inode) {
            *row = index.rows[slot];
            return true;
        }
        slot = (slot + 1) & index.mask;
    }
    return false;
}

// Sets owners[i] for every socket with an inode to the lowest pid that holds
// it. Rows whose holder is not found keep kUnknownOwnerPid; rows without an
// inode keep 0. False when /proc cannot be read at all.
bool findOwners(const SocketList& sockets, DWORD* owners) {
    size_t unresolved = 0;
    for (size_t i = 0; i < sockets.count; ++i) {
        owners[i] = sockets.records[i].inode ? kUnknownOwnerPid : 0;
        if (sockets.records[i].inode) ++unresolved;
    }
    if (unresolved == 0) return true;

    InodeIndex index;
    bool ok = buildIndex(sockets, &index);
    int proc = ok ? openProc() : -1;
    if (proc >= 0) {
        char procEntries[32 * 1024];
        char fdEntries[32 * 1024];
        uint32_t previousPid = 0;
        bool ascending = true;
        forEachEntry(proc, procEntries, sizeof procEntries, [&](const char* name) {
            uint32_t pid;
            // /proc lists pids in rising order, so the first holder found is
            // the lowest; once every socket has one, the rest can be skipped.
            if (unresolved == 0 && ascending) return;
            if (!parsePid(name, &pid)) return;
            if (pid < previousPid) ascending = false;
            previousPid = pid;

            char path[16];
            size_t n = formatPid(pid, path);
            std::memcpy(path + n, "/fd", 4);
            int fds = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fds < 0) return;  // gone, or another user's process
            forEachEntry(fds, fdEntries, sizeof fdEntries, [&](const char* fdName) {
                if (fdName[0] == '.') return;
                char link[32];
                ssize_t length = readlinkat(fds, fdName, link, sizeof link);
                uint32_t inode, row;
                if (length <= 0 || !parseSocketLink(link, static_cast<size_t>(length), &inode)) return;
                if (!findRow(index, inode, &row)) return;
                if (owners[row] == kUnknownOwnerPid) {
                    owners[row] = pid;
                    --unresolved;
                } else if (pid < owners[row]) {
                    owners[row] = pid;
                }
            });
            close(fds);
        });
        close(proc);
    }
    freeIndex(&index);
    return proc >= 0;
}

// How many sockets of unknown owner a dump of states does not show with
// their inode now; with release, each of them gets owner 0. -1 when the
// dump fails.
long missingNow(const SocketList& sockets, DWORD* owners, uint32_t states, bool release) {
    SocketList current;
    uint32_t* openInodes = nullptr;
    if (dumpSockets(&current, states) == NO_ERROR) {
        openInodes = static_cast<uint32_t*>(std::malloc((current.count + 1) * sizeof(uint32_t)));
    }
    long missing = -1;
    if (openInodes != nullptr) {
        size_t openCount = 0;
        for (size_t i = 0; i < current.count; ++i) {
            if (current.records[i].inode != 0) openInodes[openCount++] = current.records[i].inode;
        }
        std::sort(openInodes, openInodes + openCount);
        missing = 0;
        for (size_t i = 0; i < sockets.count; ++i) {
            if (owners[i] == kUnknownOwnerPid &&
                !std::binary_search(openInodes, openInodes + openCount, sockets.records[i].inode)) {
                ++missing;
                if (release) owners[i] = 0;
            }
        }
    }
    std::free(openInodes);
    freeSockets(&current);
    return missing;
}

// A socket that was open at the dump but that no process held during the
// walk has most often just been closed: a busy server accepts and closes
// connections on its own port all the time. A second dump tells: a socket
// that no longer shows with its inode (gone, or orphaned into FIN_WAIT or
// TIME_WAIT, which have none) is held by nobody now and gets owner 0, as if
// the table had been read a moment later. One still open keeps the unknown
// owner, and so does every one when the second dump fails.
//
// The usual unknown owner is a listener whose process cannot be seen
// (another user's, or one outside this pid namespace), and listeners are a
// short list the kernel keeps apart: when every unknown one is a listener
// still listening, a dump of listeners alone settles it at next to no cost,
// where a dump of every socket costs as much as the first one.
void releaseClosedSockets(const SocketList& sockets, DWORD* owners) {
    size_t unknown = 0, unknownListeners = 0;
    for (size_t i = 0; i < sockets.count; ++i) {
        if (owners[i] != kUnknownOwnerPid) continue;
        ++unknown;
        if (sockets.records[i].state == MIB_TCP_STATE_LISTEN) ++unknownListeners;
    }
    if (unknown == 0) return;
    // A listener missing from the listeners may only have stopped listening:
    // then every socket is looked at.
    if (unknownListeners == unknown && missingNow(sockets, owners, kListenersOnly, false) == 0) return;
    missingNow(sockets, owners, kEveryState, true);
}

// ---- the table ----------------------------------------------------------

// The first query with a small buffer only learns the size, yet the dump is
// the expensive half of the work. It is kept for the query that follows with
// a buffer of the size reported, when that comes soon enough for the picture
// to still be current; the caller then gets the table as it was at the first
// query, and a table that grew in between cannot make the second one fail.
struct PendingDump {
    SocketList sockets;
    timespec takenAt;
    ULONG reportedSize = 0;  // reused only by a query that brings this size
    bool held = false;
    bool releasedAtExit = false;
};

PendingDump pending;

constexpr long kPendingLifetimeNs = 250L * 1000 * 1000;

timespec now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool pendingFits(ULONG size) {
    if (!pending.held || size != pending.reportedSize) return false;
    timespec t = now();
    long long elapsed = (t.tv_sec - pending.takenAt.tv_sec) * 1000000000LL +
                        (t.tv_nsec - pending.takenAt.tv_nsec);
    return elapsed >= 0 && elapsed < kPendingLifetimeNs;
}

void dropPending() {
    freeSockets(&pending.sockets);
    pending.held = false;
}

}  // namespace

ULONG GetTcpTable2(MIB_TCPTABLE2* tcpTable, ULONG* sizePointer, BOOL order) {
    if (sizePointer == nullptr) return ERROR_INVALID_PARAMETER;

    SocketList sockets;
    if (tcpTable != nullptr && pendingFits(*sizePointer)) {
        sockets = pending.sockets;
        pending.sockets = SocketList();
        pending.held = false;
    } else {
        dropPending();
        ULONG answer = dumpSockets(&sockets, kEveryState);
        if (answer != NO_ERROR) {
            freeSockets(&sockets);
            return answer;
        }
    }

    size_t capacity = 0;
    if (tcpTable != nullptr && *sizePointer >= sizeof(DWORD)) {
        capacity = (*sizePointer - sizeof(DWORD)) / sizeof(MIB_TCPROW2);
    }
    if (tcpTable == nullptr || sockets.count > capacity) {
        *sizePointer = tableSizeWithHeadroom(sockets.count);
        pending.sockets = sockets;
        pending.takenAt = now();
        pending.reportedSize = *sizePointer;
        pending.held = true;
        // A caller that never asks again leaves the kept dump to the exit.
        if (!pending.releasedAtExit) pending.releasedAtExit = std::atexit(dropPending) == 0;
        return ERROR_INSUFFICIENT_BUFFER;
    }

    // With the owners known, each row is written once, straight to its place
    // in the caller's table.
    MIB_TCPROW2* rows = tcpTable->table;
    DWORD* owners = static_cast<DWORD*>(std::malloc((sockets.count + 1) * sizeof(DWORD)));
    OrderKey* keys =
        order ? static_cast<OrderKey*>(std::malloc((sockets.count + 1) * sizeof(OrderKey))) : nullptr;
    ULONG answer = ERROR_NOT_ENOUGH_MEMORY;
    if (owners != nullptr && (keys != nullptr || !order)) {
        answer = findOwners(sockets, owners) ? NO_ERROR : ERROR_GEN_FAILURE;
    }
    if (answer == NO_ERROR) releaseClosedSockets(sockets, owners);
    if (answer == NO_ERROR) {
        if (order) {
            for (size_t i = 0; i < sockets.count; ++i) {
                const SocketRecord& s = sockets.records[i];
                keys[i] = orderKey(s.localAddr, s.localPort, s.remoteAddr, s.remotePort, owners[i],
                                   static_cast<uint32_t>(i));
            }
            std::sort(keys, keys + sockets.count);
        }
        for (size_t i = 0; i < sockets.count; ++i) {
            size_t from = order ? keys[i].index : i;
            const SocketRecord& s = sockets.records[from];
            rows[i] = MIB_TCPROW2{s.state,      s.localAddr,  s.localPort, s.remoteAddr,
                                  s.remotePort, owners[from], TcpConnectionOffloadStateInHost};
        }
        tcpTable->dwNumEntries = static_cast<DWORD>(sockets.count);
    }
    std::free(keys);
    std::free(owners);
    freeSockets(&sockets);
    return answer;
}

// ---- process heap -------------------------------------------------------

HANDLE GetProcessHeap() {
    static int heap;
    return &heap;
}

void* HeapAlloc(HANDLE, DWORD, size_t bytes) {
    return std::malloc(bytes ? bytes : 1);
}

BOOL HeapFree(HANDLE, DWORD, void* memory) {
    std::free(memory);
    return TRUE;
}

// ---- process snapshot ---------------------------------------------------

namespace {

// A snapshot is read once from start to end, and most names are short: it
// keeps pids and names packed, so that it stays a few KiB for hundreds of
// processes and each step of the reader copies a name, not a 256-byte slot.
struct ProcessRecord {
    uint32_t pid;
    uint32_t nameAt;  // offset of the NUL-terminated name in names
};

struct ProcessSnapshot {
    ProcessRecord* processes;
    size_t count;
    size_t capacity;
    char* names;
    size_t namesUsed;
    size_t namesCapacity;
    size_t cursor;
};

constexpr size_t kLongestName = 256;  // a Linux file name is at most 255 bytes

// Room for one more record and one more name of any length.
bool makeRoom(ProcessSnapshot* snapshot) {
    if (snapshot->count == snapshot->capacity) {
        size_t capacity = snapshot->capacity ? snapshot->capacity * 2 : 512;
        void* grown = std::realloc(snapshot->processes, capacity * sizeof(ProcessRecord));
        if (grown == nullptr) return false;
        snapshot->processes = static_cast<ProcessRecord*>(grown);
        snapshot->capacity = capacity;
    }
    if (snapshot->namesCapacity - snapshot->namesUsed < kLongestName) {
        size_t capacity = snapshot->namesCapacity ? snapshot->namesCapacity * 2 : 16 * 1024;
        void* grown = std::realloc(snapshot->names, capacity);
        if (grown == nullptr) return false;
        snapshot->names = static_cast<char*>(grown);
        snapshot->namesCapacity = capacity;
    }
    return true;
}

void freeSnapshot(ProcessSnapshot* snapshot) {
    std::free(snapshot->processes);
    std::free(snapshot->names);
    std::free(snapshot);
}

bool fillEntry(ProcessSnapshot* snapshot, PROCESSENTRY32* entry) {
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) return false;
    if (snapshot->cursor >= snapshot->count) return false;
    const ProcessRecord& process = snapshot->processes[snapshot->cursor];
    const char* name = snapshot->names + process.nameAt;
    DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof(PROCESSENTRY32));
    entry->dwSize = size;
    entry->th32ProcessID = process.pid;
    // Names up to 255 bytes fit szExeFile with its NUL.
    std::memcpy(entry->szExeFile, name, std::strlen(name) + 1);
    return true;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) return INVALID_HANDLE_VALUE;
    int proc = openProc();
    if (proc < 0) return INVALID_HANDLE_VALUE;

    auto* snapshot = static_cast<ProcessSnapshot*>(std::calloc(1, sizeof(ProcessSnapshot)));
    bool ok = snapshot != nullptr;
    if (ok) {
        char entries[32 * 1024];
        forEachEntry(proc, entries, sizeof entries, [&](const char* name) {
            uint32_t pid;
            if (!ok || !parsePid(name, &pid)) return;
            if (!makeRoom(snapshot)) {
                ok = false;
                return;
            }
            ProcessRecord& process = snapshot->processes[snapshot->count++];
            process.pid = pid;
            process.nameAt = static_cast<uint32_t>(snapshot->namesUsed);
            char* processName = snapshot->names + snapshot->namesUsed;
            processName[0] = '\0';

            // Kernel threads have no executable, and another user's process
            // may not show its own; both leave the name empty.
            char path[20];
            size_t n = formatPid(pid, path);
            std::memcpy(path + n, "/exe", 5);
            char target[4096];
            ssize_t length = readlinkat(proc, path, target, sizeof target);
            size_t nameLength = 0;
            if (length > 0 && static_cast<size_t>(length) < sizeof target) {
                nameLength =
                    exeFileName(target, static_cast<size_t>(length), processName, kLongestName);
            }
            snapshot->namesUsed += nameLength + 1;
        });
    }
    close(proc);
    if (!ok) {
        if (snapshot != nullptr) freeSnapshot(snapshot);
        return INVALID_HANDLE_VALUE;
    }
    return snapshot;
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
    if (snapshot == nullptr || snapshot == INVALID_HANDLE_VALUE) return FALSE;
    auto* processes = static_cast<ProcessSnapshot*>(snapshot);
    processes->cursor = 0;
    return fillEntry(processes, entry) ? TRUE : FALSE;
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
    if (snapshot == nullptr || snapshot == INVALID_HANDLE_VALUE) return FALSE;
    auto* processes = static_cast<ProcessSnapshot*>(snapshot);
    if (processes->cursor < processes->count) ++processes->cursor;
    return fillEntry(processes, entry) ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE object) {
    if (object == nullptr || object == INVALID_HANDLE_VALUE) return FALSE;
    freeSnapshot(static_cast<ProcessSnapshot*>(object));
    return TRUE;
}

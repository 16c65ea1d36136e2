// The Linux platform layer: its parsers fed crafted kernel text and
// messages, then the real table and process list of this machine.

#include "linux/parsers.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "copy_executable.h"

extern char** environ;

namespace {

using namespace linux_platform;

// ---- parseSocketLink ------------------------------------------------------

struct SocketLinkCase {
    std::string link;
    bool accepted;
    uint32_t inode;
};

TEST(ParseSocketLinkTest, OnlyADecimalInodeInSocketBracketsIsAccepted) {
    const SocketLinkCase cases[] = {
        {"socket:[123]", true, 123},
        {"socket:[0]", true, 0},
        {"socket:[4294967295]", true, 4294967295u},
        {"socket:[4294967296]", false, 0},
        {"socket:[99999999999999999999999]", false, 0},
        {"socket:[]", false, 0},
        {"socket:[12a]", false, 0},
        {"socket:[-1]", false, 0},
        {"socket:[ 1]", false, 0},
        {"socket:[123", false, 0},
        {"socket:123]", false, 0},
        {"socket:[1]]", false, 0},
        {"socket:[1] ", false, 0},
        {"pipe:[5]", false, 0},
        {"anon_inode:[eventpoll]", false, 0},
        {"/tmp/socket:[5]", false, 0},
        {"socket:[", false, 0},
        {"", false, 0},
    };
    for (const SocketLinkCase& c : cases) {
        // Exactly the link's bytes, no terminating NUL, as readlink gives
        // them: a read past the end shows under ASan.
        std::vector<char> text(c.link.begin(), c.link.end());
        uint32_t inode = 0xDEADBEEF;
        bool accepted = parseSocketLink(text.data(), text.size(), &inode);
        EXPECT_EQ(accepted, c.accepted) << '"' << c.link << '"';
        if (c.accepted && accepted) {
            EXPECT_EQ(inode, c.inode) << c.link;
        }
    }
}

// ---- exeFileName ----------------------------------------------------------

struct ExeNameCase {
    const char* what;
    std::string target;
    size_t nameSize;
    std::string name;
};

TEST(ExeFileNameTest, LastComponentLessATrailingDeletedMark) {
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    const ExeNameCase cases[] = {
        {"plain path", "/usr/bin/prog", 256, "prog"},
        {"no directory", "prog", 256, "prog"},
        {"replaced binary", "/opt/app/prog (deleted)", 256, "prog"},
        {"mark inside the name is kept", "/opt/app/prog (deleted).bin", 256,
         "prog (deleted).bin"},
        {"mark in a directory is kept out", "/opt/x (deleted)/prog", 256, "prog"},
        {"only the last mark goes", "/opt/app/prog (deleted) (deleted)", 256, "prog (deleted)"},
        {"mark without its space stays", "/opt/app/prog(deleted)", 256, "prog(deleted)"},
        {"spaces", "/opt/my app/run me now", 256, "run me now"},
        {"newline", "/tmp/two\nlines", 256, "two?lines"},
        {"longest Linux file name", "/tmp/" + name255, 256, name255},
        {"longest name, removed", "/tmp/" + name255 + " (deleted)", 256, name255},
        {"one byte too long for the buffer", "/tmp/" + name256, 256, ""},
        {"exactly filling a small buffer", "/bin/abc", 4, "abc"},
        {"one past a small buffer", "/bin/abcd", 4, ""},
        {"name of the mark alone", "/tmp/ (deleted)", 256, ""},
    };
    for (const ExeNameCase& c : cases) {
        std::vector<char> target(c.target.begin(), c.target.end());
        std::vector<char> name(c.nameSize, 'X');
        size_t length =
            exeFileName(target.data(), target.size(), true, name.data(), name.size());
        EXPECT_EQ(length, c.name.size()) << c.what;
        EXPECT_EQ(std::string(name.data()), c.name) << c.what;
    }
}

TEST(ExeFileNameTest, EmptyBufferIsLeftAlone) {
    char name[1] = {'X'};
    EXPECT_EQ(exeFileName("/bin/a", 6, true, name, 0), 0u);
    EXPECT_EQ(name[0], 'X');
}

// ---- parseDiagDatagram ----------------------------------------------------

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kSequence = 7;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One netlink message; length overrides nlmsg_len when not 0. The message is
// padded to the netlink alignment unless pad is false.
Bytes message(uint16_t type, uint32_t sequence, const Bytes& payload, uint32_t length = 0,
              bool pad = true) {
    nlmsghdr header;
    std::memset(&header, 0, sizeof header);
    header.nlmsg_len = length ? length : static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = sequence;
    Bytes out(sizeof header);
    std::memcpy(out.data(), &header, sizeof header);
    out = out + payload;
    if (pad) out.resize(NLMSG_ALIGN(out.size()), 0);
    return out;
}

struct Endpoint {
    uint8_t a, b, c, d;
    uint16_t port;
};

Bytes diagPayload(uint8_t family, uint8_t state, Endpoint local, Endpoint remote, uint32_t inode) {
    inet_diag_msg m;
    std::memset(&m, 0, sizeof m);
    m.idiag_family = family;
    m.idiag_state = state;
    const unsigned char localBytes[4] = {local.a, local.b, local.c, local.d};
    const unsigned char remoteBytes[4] = {remote.a, remote.b, remote.c, remote.d};
    std::memcpy(&m.id.idiag_src[0], localBytes, 4);
    std::memcpy(&m.id.idiag_dst[0], remoteBytes, 4);
    m.id.idiag_sport = htons(local.port);
    m.id.idiag_dport = htons(remote.port);
    m.idiag_inode = inode;
    Bytes out(sizeof m);
    std::memcpy(out.data(), &m, sizeof m);
    return out;
}

Bytes socketMessage(uint8_t state, Endpoint local, Endpoint remote, uint32_t inode,
                    uint32_t sequence = kSequence) {
    return message(SOCK_DIAG_BY_FAMILY, sequence, diagPayload(AF_INET, state, local, remote, inode));
}

Bytes doneMessage(int status, uint32_t sequence = kSequence) {
    Bytes payload(sizeof status);
    std::memcpy(payload.data(), &status, sizeof status);
    return message(NLMSG_DONE, sequence, payload);
}

Bytes errorMessage(int error) {
    nlmsgerr body;
    std::memset(&body, 0, sizeof body);
    body.error = error;
    Bytes payload(sizeof body);
    std::memcpy(payload.data(), &body, sizeof body);
    return message(NLMSG_ERROR, kSequence, payload);
}

const Endpoint kListen{127, 0, 0, 1, 8080};
const Endpoint kAny{0, 0, 0, 0, 0};
const Endpoint kPeer{10, 1, 2, 3, 40000};

SocketRecord expectedRecord(DWORD state, Endpoint local, Endpoint remote, uint32_t inode) {
    const unsigned char localBytes[4] = {local.a, local.b, local.c, local.d};
    const unsigned char remoteBytes[4] = {remote.a, remote.b, remote.c, remote.d};
    SocketRecord r;
    std::memcpy(&r.localAddr, localBytes, 4);
    std::memcpy(&r.remoteAddr, remoteBytes, 4);
    r.state = state;
    r.localPort = htons(local.port);
    r.remotePort = htons(remote.port);
    r.inode = inode;
    return r;
}

struct DatagramCase {
    const char* what;
    Bytes datagram;
    DumpStep step;
    std::vector<SocketRecord> records;
};

TEST(ParseDiagDatagramTest, MessagesOfOneDatagram) {
    const uint8_t kListenState = 10, kEstablished = 1;
    const SocketRecord listener = expectedRecord(MIB_TCP_STATE_LISTEN, kListen, kAny, 1001);
    const SocketRecord connection = expectedRecord(MIB_TCP_STATE_ESTAB, kListen, kPeer, 1002);
    const Bytes listenerMessage = socketMessage(kListenState, kListen, kAny, 1001);
    const Bytes connectionMessage = socketMessage(kEstablished, kListen, kPeer, 1002);
    // A message with trailing attribute bytes and a length that is not a
    // multiple of four: the next one starts at the aligned offset.
    const Bytes unalignedListener =
        message(SOCK_DIAG_BY_FAMILY, kSequence,
                diagPayload(AF_INET, kListenState, kListen, kAny, 1001) + Bytes{5, 0, 9, 9, 1});

    const DatagramCase cases[] = {
        {"one socket", listenerMessage, kDumpMore, {listener}},
        {"two messages in one datagram", listenerMessage + connectionMessage, kDumpMore,
         {listener, connection}},
        {"unaligned length, then the next message", unalignedListener + connectionMessage,
         kDumpMore, {listener, connection}},
        {"last message without its padding",
         connectionMessage + message(SOCK_DIAG_BY_FAMILY, kSequence,
                                     diagPayload(AF_INET, kListenState, kListen, kAny, 1001) +
                                         Bytes{1, 2, 3},
                                     0, false),
         kDumpMore, {connection, listener}},
        {"sockets then the end", listenerMessage + doneMessage(0), kDumpDone, {listener}},
        {"end alone", doneMessage(0), kDumpDone, {}},
        {"end with a negative status: the dump failed", doneMessage(-ENOBUFS), kDumpMalformed, {}},
        {"error message", listenerMessage + errorMessage(-EINVAL), kDumpMalformed, {listener}},
        {"truncated header after a message", listenerMessage + Bytes(8, 0), kDumpMalformed,
         {listener}},
        {"truncated header alone", Bytes(12, 0), kDumpMalformed, {}},
        {"length past the end of the datagram",
         message(SOCK_DIAG_BY_FAMILY, kSequence,
                 diagPayload(AF_INET, kListenState, kListen, kAny, 1001), 400),
         kDumpMalformed, {}},
        {"length shorter than a header",
         message(SOCK_DIAG_BY_FAMILY, kSequence, Bytes(80, 0), 8), kDumpMalformed, {}},
        {"socket message too short for its record",
         message(SOCK_DIAG_BY_FAMILY, kSequence, Bytes(20, 0)), kDumpMalformed, {}},
        {"IPv6 socket ignored",
         listenerMessage +
             message(SOCK_DIAG_BY_FAMILY, kSequence,
                     diagPayload(AF_INET6, kListenState, kListen, kAny, 1003)) +
             connectionMessage,
         kDumpMore, {listener, connection}},
        {"other sequence ignored, its end included",
         socketMessage(kListenState, kListen, kAny, 1004, kSequence + 1) +
             doneMessage(-ENOBUFS, kSequence + 1) + doneMessage(0, kSequence + 1) +
             connectionMessage,
         kDumpMore, {connection}},
        {"other sequence, then ours ends", doneMessage(0, 99) + doneMessage(0), kDumpDone, {}},
    };
    for (const DatagramCase& c : cases) {
        // An exact-size heap copy, so that a read past the end shows under ASan.
        std::vector<unsigned char> datagram(c.datagram);
        SocketList out;
        DumpStep step = parseDiagDatagram(datagram.data(), datagram.size(), kSequence, &out);
        EXPECT_EQ(step, c.step) << c.what;
        EXPECT_EQ(out.count, c.records.size()) << c.what;
        for (size_t i = 0; i < out.count && i < c.records.size(); ++i) {
            const SocketRecord& got = out.records[i];
            const SocketRecord& want = c.records[i];
            EXPECT_EQ(got.state, want.state) << c.what << " #" << i;
            EXPECT_EQ(got.localAddr, want.localAddr) << c.what << " #" << i;
            EXPECT_EQ(got.localPort, want.localPort) << c.what << " #" << i;
            EXPECT_EQ(got.remoteAddr, want.remoteAddr) << c.what << " #" << i;
            EXPECT_EQ(got.remotePort, want.remotePort) << c.what << " #" << i;
            EXPECT_EQ(got.inode, want.inode) << c.what << " #" << i;
        }
        freeSockets(&out);
    }
}

TEST(ParseDiagDatagramTest, AddressesAndPortsStayInNetworkByteOrder) {
    const Bytes datagram = socketMessage(1, {192, 168, 7, 9, 0x1F90}, {10, 0, 0, 1, 0x0102}, 5);
    SocketList out;
    ASSERT_EQ(parseDiagDatagram(datagram.data(), datagram.size(), kSequence, &out), kDumpMore);
    ASSERT_EQ(out.count, 1u);
    const SocketRecord& r = out.records[0];
    unsigned char bytes[4];
    std::memcpy(bytes, &r.localAddr, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{192, 168, 7, 9}));
    std::memcpy(bytes, &r.remoteAddr, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{10, 0, 0, 1}));
    // The port's two bytes, high byte first, in the low 16 bits.
    uint16_t port = static_cast<uint16_t>(r.localPort);
    std::memcpy(bytes, &port, 2);
    EXPECT_EQ(Bytes(bytes, bytes + 2), (Bytes{0x1F, 0x90}));
    EXPECT_EQ(r.localPort >> 16, 0u);
    port = static_cast<uint16_t>(r.remotePort);
    std::memcpy(bytes, &port, 2);
    EXPECT_EQ(Bytes(bytes, bytes + 2), (Bytes{0x01, 0x02}));
    EXPECT_EQ(r.remotePort >> 16, 0u);
    freeSockets(&out);
}

TEST(TableStateTest, KernelStatesMapToTableStates) {
    // The kernel numbers its TCP states in its own order (include/net/tcp_states.h).
    const DWORD expected[] = {
        MIB_TCP_STATE_CLOSED,      // 0: not a state
        MIB_TCP_STATE_ESTAB,       // 1 ESTABLISHED
        MIB_TCP_STATE_SYN_SENT,    // 2 SYN_SENT
        MIB_TCP_STATE_SYN_RCVD,    // 3 SYN_RECV
        MIB_TCP_STATE_FIN_WAIT1,   // 4 FIN_WAIT1
        MIB_TCP_STATE_FIN_WAIT2,   // 5 FIN_WAIT2
        MIB_TCP_STATE_TIME_WAIT,   // 6 TIME_WAIT
        MIB_TCP_STATE_CLOSED,      // 7 CLOSE
        MIB_TCP_STATE_CLOSE_WAIT,  // 8 CLOSE_WAIT
        MIB_TCP_STATE_LAST_ACK,    // 9 LAST_ACK
        MIB_TCP_STATE_LISTEN,      // 10 LISTEN
        MIB_TCP_STATE_CLOSING,     // 11 CLOSING
        MIB_TCP_STATE_SYN_RCVD,    // 12 NEW_SYN_RECV, a request socket
        MIB_TCP_STATE_CLOSED,      // 13: not a state
    };
    for (uint8_t k = 0; k < sizeof expected / sizeof expected[0]; ++k) {
        EXPECT_EQ(tableState(k), expected[k]) << "kernel state " << int(k);
    }
    EXPECT_EQ(tableState(255), MIB_TCP_STATE_CLOSED);
}

// ---- sortRows and the size asked for ----------------------------------------

MIB_TCPROW2 row(Endpoint local, Endpoint remote, DWORD tag) {
    SocketRecord r = expectedRecord(MIB_TCP_STATE_ESTAB, local, remote, 0);
    return MIB_TCPROW2{r.state, r.localAddr, r.localPort, r.remoteAddr, r.remotePort, tag,
                       TcpConnectionOffloadStateInHost};
}

// A row's address and port as the numbers they read as, taken byte by byte
// from memory, independent of the layer's own conversions.
uint64_t numberOf(DWORD address, DWORD port) {
    unsigned char a[4], p[2];
    std::memcpy(a, &address, 4);
    uint16_t low = static_cast<uint16_t>(port);
    std::memcpy(p, &low, 2);
    uint64_t value = 0;
    for (unsigned char byte : a) value = value << 8 | byte;
    for (unsigned char byte : p) value = value << 8 | byte;
    return value;
}

// Empty when rows are in (local address, local port, remote address, remote
// port) order; otherwise names the first pair out of order.
std::string orderFault(const MIB_TCPROW2* rows, size_t count) {
    for (size_t i = 1; i < count; ++i) {
        uint64_t la = numberOf(rows[i - 1].dwLocalAddr, rows[i - 1].dwLocalPort);
        uint64_t lb = numberOf(rows[i].dwLocalAddr, rows[i].dwLocalPort);
        uint64_t ra = numberOf(rows[i - 1].dwRemoteAddr, rows[i - 1].dwRemotePort);
        uint64_t rb = numberOf(rows[i].dwRemoteAddr, rows[i].dwRemotePort);
        if (la > lb || (la == lb && ra > rb)) return "rows " + std::to_string(i - 1) + " and " +
                                                     std::to_string(i) + " out of order";
    }
    return "";
}

TEST(SortRowsTest, NumericOrderOfAddressThenPortLocalFirst) {
    // Each row is tagged (in the pid field) with its place in sorted order.
    // Read as raw little-endian words, most of these pairs would sort the
    // other way round.
    std::vector<MIB_TCPROW2> rows = {
        row({127, 0, 0, 2, 1}, kAny, 9),
        row({127, 0, 0, 1, 256}, kAny, 8),
        row({127, 0, 0, 1, 1}, {10, 0, 0, 2, 5}, 7),
        row({10, 0, 0, 2, 80}, kAny, 3),
        row({127, 0, 0, 1, 1}, {10, 0, 0, 1, 256}, 6),
        row({127, 0, 0, 1, 1}, {10, 0, 0, 1, 9}, 5),
        row({1, 0, 0, 0, 7}, kAny, 2),
        row({0, 0, 0, 1, 7}, kAny, 1),
        row({127, 0, 0, 1, 1}, kAny, 4),
        row({0, 0, 0, 0, 443}, kAny, 0),
        row({255, 255, 255, 255, 65535}, {255, 255, 255, 255, 65535}, 10),
    };
    sortRows(rows.data(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].dwOwningPid, i) << "place " << i;
    EXPECT_EQ(orderFault(rows.data(), rows.size()), "");
}

TEST(SortRowsTest, ManyRowsComeOutInOrder) {
    std::vector<MIB_TCPROW2> rows;
    uint32_t x = 12345;
    for (DWORD i = 0; i < 2000; ++i) {
        auto next = [&x] { return x = x * 1103515245u + 12345u; };
        // Few distinct values per field, so that ties reach the later keys.
        rows.push_back(row({127, 0, 0, uint8_t(next() >> 28), uint16_t(next() >> 28 << 6)},
                           {10, 0, uint8_t(next() >> 30), 1, uint16_t(next() >> 20)}, i));
    }
    sortRows(rows.data(), rows.size());
    EXPECT_EQ(orderFault(rows.data(), rows.size()), "");
}

TEST(TableSizeTest, RoomForAQuarterMoreRowsAndAtLeastSixteen) {
    const struct {
        size_t rows;
        ULONG size;
    } cases[] = {
        {0, 4 + 16 * 28},
        {1, 4 + 17 * 28},
        {64, 4 + 80 * 28},
        {67, 4 + 83 * 28},
        {68, 4 + 85 * 28},
        {1000, 4 + 1250 * 28},
        {200000000, 0xFFFFFFFFu},  // 7 GB: saturates rather than wrapping
    };
    for (const auto& c : cases) EXPECT_EQ(tableSizeWithHeadroom(c.rows), c.size) << c.rows;
}

// ---- the table of this machine ----------------------------------------------

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on address:0; its port, in host order, goes to *port.
int openListener(uint32_t address, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connectTo(uint16_t port, uint16_t* localPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    a.sin_port = htons(port);
    socklen_t length = sizeof a;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *localPort = ntohs(a.sin_port);
    return fd;
}

// The table asked for the way the scan asks: a one-row buffer first, then
// the size reported.
ULONG readTable(std::vector<MIB_TCPROW2>* rows) {
    ULONG size = sizeof(MIB_TCPTABLE2);
    ULONG answer = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && answer == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto* table = reinterpret_cast<MIB_TCPTABLE2*>(buffer.data());
        answer = GetTcpTable2(table, &size, TRUE);
        if (answer == NO_ERROR) {
            const MIB_TCPROW2* first = table->table;
            rows->assign(first, first + table->dwNumEntries);
        }
    }
    return answer;
}

// The rows of 127.0.0.1:port. A port that bind gave a listener is that
// listener's alone; a port that connect picked may serve other connections
// too, so a connection is found by both of its ports.
std::vector<MIB_TCPROW2> rowsWithLocalPort(const std::vector<MIB_TCPROW2>& rows, uint16_t port) {
    std::vector<MIB_TCPROW2> found;
    for (const MIB_TCPROW2& r : rows) {
        if (r.dwLocalAddr == kLoopback && r.dwLocalPort == htons(port)) found.push_back(r);
    }
    return found;
}

std::vector<MIB_TCPROW2> connectionRows(const std::vector<MIB_TCPROW2>& rows, uint16_t localPort,
                                        uint16_t remotePort) {
    std::vector<MIB_TCPROW2> found;
    for (const MIB_TCPROW2& r : rowsWithLocalPort(rows, localPort)) {
        if (r.dwRemoteAddr == kLoopback && r.dwRemotePort == htons(remotePort)) found.push_back(r);
    }
    return found;
}

// A forked child of the test that holds the test's descriptors until its
// pipe closes, killed and reaped on every way out of a test.
class MachineTableTest : public testing::Test {
protected:
    void TearDown() override {
        stopChild();
        for (int fd : fds) close(fd);
    }

    int keep(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }

    void release(int fd) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] == fd) {
                close(fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                return;
            }
        }
    }

    void stopChild() {
        if (child <= 0) return;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }

    std::vector<int> fds;
    pid_t child = -1;
};

TEST_F(MachineTableTest, OwnListenerShowsWithOwnPidInNetworkByteOrder) {
    uint16_t port = 0;
    ASSERT_GE(keep(openListener(kLoopback, &port)), 0) << strerror(errno);
    std::vector<MIB_TCPROW2> rows;
    ASSERT_EQ(readTable(&rows), NO_ERROR);
    std::vector<MIB_TCPROW2> mine = rowsWithLocalPort(rows, port);
    ASSERT_EQ(mine.size(), 1u) << "port " << port;
    EXPECT_EQ(mine[0].dwState, 2u);
    EXPECT_EQ(mine[0].dwOwningPid, static_cast<DWORD>(getpid()));
    EXPECT_EQ(mine[0].dwLocalPort, static_cast<DWORD>(htons(port)));
    EXPECT_EQ(mine[0].dwRemoteAddr, 0u);
    EXPECT_EQ(mine[0].dwRemotePort, 0u);
    EXPECT_EQ(mine[0].dwOffloadState, TcpConnectionOffloadStateInHost);
}

TEST_F(MachineTableTest, BothEndsOfAConnectionShowWithOwnPid) {
    uint16_t port = 0, clientPort = 0;
    int listener = keep(openListener(kLoopback, &port));
    ASSERT_GE(listener, 0);
    ASSERT_GE(keep(connectTo(port, &clientPort)), 0) << strerror(errno);
    ASSERT_GE(keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)), 0);

    std::vector<MIB_TCPROW2> rows;
    ASSERT_EQ(readTable(&rows), NO_ERROR);
    std::vector<MIB_TCPROW2> server = rowsWithLocalPort(rows, port);
    std::vector<MIB_TCPROW2> client = connectionRows(rows, clientPort, port);
    ASSERT_EQ(server.size(), 2u);  // the listener and the accepted end
    ASSERT_EQ(client.size(), 1u);
    const MIB_TCPROW2& accepted = server[0].dwState == 2 ? server[1] : server[0];
    EXPECT_EQ(accepted.dwState, 5u);
    EXPECT_EQ(accepted.dwRemotePort, static_cast<DWORD>(htons(clientPort)));
    EXPECT_EQ(accepted.dwRemoteAddr, kLoopback);
    EXPECT_EQ(accepted.dwOwningPid, static_cast<DWORD>(getpid()));
    EXPECT_EQ(client[0].dwState, 5u);
    EXPECT_EQ(client[0].dwRemotePort, static_cast<DWORD>(htons(port)));
    EXPECT_EQ(client[0].dwOwningPid, static_cast<DWORD>(getpid()));
    EXPECT_EQ(orderFault(rows.data(), rows.size()), "");
}

TEST_F(MachineTableTest, SharedSocketBelongsToItsLowestPid) {
    uint16_t port = 0;
    int listener = keep(openListener(kLoopback, &port));
    ASSERT_GE(listener, 0);
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    keep(hold[0]);
    keep(hold[1]);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds its copy of the listener until the test lets go of the pipe.
        close(hold[1]);
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }

    std::vector<MIB_TCPROW2> rows;
    ASSERT_EQ(readTable(&rows), NO_ERROR);
    std::vector<MIB_TCPROW2> shared = rowsWithLocalPort(rows, port);
    ASSERT_EQ(shared.size(), 1u);
    pid_t lowest = std::min(getpid(), child);
    EXPECT_EQ(shared[0].dwOwningPid, static_cast<DWORD>(lowest));

    // Once the test lets go of it, the child alone holds it.
    release(listener);
    ASSERT_EQ(readTable(&rows), NO_ERROR);
    shared = rowsWithLocalPort(rows, port);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].dwOwningPid, static_cast<DWORD>(child));
}

TEST_F(MachineTableTest, TimeWaitEndHasNoOwner) {
    uint16_t port = 0, clientPort = 0;
    int listener = keep(openListener(kLoopback, &port));
    ASSERT_GE(listener, 0);
    int client = keep(connectTo(port, &clientPort));
    ASSERT_GE(client, 0);
    int accepted = keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted, 0);
    // The side that closes first ends in TIME_WAIT once the other closes too.
    release(client);
    char byte;
    ASSERT_EQ(read(accepted, &byte, 1), 0);  // the client's FIN
    release(accepted);

    std::vector<MIB_TCPROW2> ends;
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::vector<MIB_TCPROW2> rows;
        ASSERT_EQ(readTable(&rows), NO_ERROR);
        ends = connectionRows(rows, clientPort, port);
        if (ends.size() == 1 && ends[0].dwState == 11) break;
        usleep(10 * 1000);  // loopback finishes the close in the kernel's own time
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].dwState, 11u);
    EXPECT_EQ(ends[0].dwOwningPid, 0u);
    EXPECT_EQ(ends[0].dwRemotePort, static_cast<DWORD>(htons(port)));
}

TEST_F(MachineTableTest, SocketOfAnotherUserIsUnknownNeverNoOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a socket that nobody cannot see";
    uint16_t port = 0;
    int listener = keep(openListener(kLoopback, &port));
    ASSERT_GE(listener, 0);
    int answer[2];
    ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
    keep(answer[0]);
    keep(answer[1]);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody, without the inherited copy of the listener, reads the
        // table and reports the listener's owner (or 1 when it is missing).
        close(listener);
        DWORD owner = 1;
        const gid_t nogroup = 65534;
        if (setgroups(0, nullptr) == 0 && setresgid(nogroup, nogroup, nogroup) == 0 &&
            setresuid(65534, 65534, 65534) == 0) {
            std::vector<MIB_TCPROW2> rows;
            if (readTable(&rows) == NO_ERROR) {
                std::vector<MIB_TCPROW2> found = rowsWithLocalPort(rows, port);
                if (found.size() == 1) owner = found[0].dwOwningPid;
            }
        }
        _exit(write(answer[1], &owner, sizeof owner) == sizeof owner ? 0 : 1);
    }
    release(answer[1]);
    DWORD owner = 0;
    ASSERT_EQ(read(answer[0], &owner, sizeof owner), static_cast<ssize_t>(sizeof owner));
    EXPECT_EQ(owner, kUnknownOwnerPid);
}

TEST_F(MachineTableTest, SizeQueryThenTableOfThatSize) {
    uint16_t port = 0, clientPort = 0;
    int listener = keep(openListener(kLoopback, &port));
    ASSERT_GE(listener, 0);
    ASSERT_GE(keep(connectTo(port, &clientPort)), 0);
    ASSERT_GE(keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)), 0);

    // At least the three endpoints above: more than a one-row buffer holds.
    std::vector<DWORD> small(sizeof(MIB_TCPTABLE2) / sizeof(DWORD));
    ULONG size = sizeof(MIB_TCPTABLE2);
    ASSERT_EQ(GetTcpTable2(reinterpret_cast<MIB_TCPTABLE2*>(small.data()), &size, TRUE),
              ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, sizeof(DWORD));
    EXPECT_EQ((size - sizeof(DWORD)) % sizeof(MIB_TCPROW2), 0u) << size;
    size_t capacity = (size - sizeof(DWORD)) / sizeof(MIB_TCPROW2);
    EXPECT_GE(capacity, 3u + 16u);

    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
    auto* table = reinterpret_cast<MIB_TCPTABLE2*>(buffer.data());
    ASSERT_EQ(GetTcpTable2(table, &size, TRUE), NO_ERROR);
    EXPECT_LE(table->dwNumEntries, capacity);
    EXPECT_GE(table->dwNumEntries, 3u);
    const MIB_TCPROW2* first = table->table;
    std::vector<MIB_TCPROW2> rows(first, first + table->dwNumEntries);
    EXPECT_EQ(rowsWithLocalPort(rows, port).size(), 2u);
    EXPECT_EQ(connectionRows(rows, clientPort, port).size(), 1u);
    EXPECT_EQ(orderFault(rows.data(), rows.size()), "");
}

TEST_F(MachineTableTest, NoTableGivesTheSizeAndTheNextQueryIsCurrent) {
    ULONG size = 0;
    ASSERT_EQ(GetTcpTable2(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(size, sizeof(DWORD) + 16 * sizeof(MIB_TCPROW2));

    // A listener opened after the size query, and a buffer larger than the
    // size reported: the table is read afresh and shows it.
    uint16_t port = 0;
    ASSERT_GE(keep(openListener(kLoopback, &port)), 0);
    ULONG larger = size + 64 * sizeof(MIB_TCPROW2);
    std::vector<DWORD> buffer(larger / sizeof(DWORD));
    ASSERT_EQ(GetTcpTable2(reinterpret_cast<MIB_TCPTABLE2*>(buffer.data()), &larger, TRUE),
              NO_ERROR);
    const auto* table = reinterpret_cast<MIB_TCPTABLE2*>(buffer.data());
    const MIB_TCPROW2* first = table->table;
    std::vector<MIB_TCPROW2> rows(first, first + table->dwNumEntries);
    EXPECT_EQ(rowsWithLocalPort(rows, port).size(), 1u);
}

TEST_F(MachineTableTest, MissingSizePointerIsAnErrorOfItsOwn) {
    std::vector<DWORD> buffer(1024);
    ULONG answer = GetTcpTable2(reinterpret_cast<MIB_TCPTABLE2*>(buffer.data()), nullptr, TRUE);
    EXPECT_NE(answer, NO_ERROR);
    EXPECT_NE(answer, ERROR_INSUFFICIENT_BUFFER);
    answer = GetTcpTable2(nullptr, nullptr, TRUE);
    EXPECT_NE(answer, NO_ERROR);
    EXPECT_NE(answer, ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(MachineTableTest, RowsComeSortedAcrossAddresses) {
    // Listeners on two loopback addresses, opened in the reverse of table order.
    uint16_t high = 0, low = 0;
    ASSERT_GE(keep(openListener(htonl(0x7F000002), &high)), 0);
    ASSERT_GE(keep(openListener(kLoopback, &low)), 0);
    std::vector<MIB_TCPROW2> rows;
    ASSERT_EQ(readTable(&rows), NO_ERROR);
    EXPECT_EQ(orderFault(rows.data(), rows.size()), "");
    size_t at127_2 = rows.size(), at127_1 = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].dwLocalAddr == htonl(0x7F000002) && rows[i].dwLocalPort == htons(high)) at127_2 = i;
        if (rows[i].dwLocalAddr == kLoopback && rows[i].dwLocalPort == htons(low)) at127_1 = i;
    }
    ASSERT_LT(at127_2, rows.size());
    ASSERT_LT(at127_1, rows.size());
    EXPECT_LT(at127_1, at127_2);
}

// ---- the process snapshot of this machine -----------------------------------

// Every process of a snapshot by pid; false when it could not be taken.
bool takeSnapshot(std::map<DWORD, std::string>* processes) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    processes->clear();
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        (*processes)[entry.th32ProcessID] = std::string(entry.szExeFile);
    }
    return CloseHandle(snapshot) == TRUE;
}

TEST(ProcessSnapshotTest, ListsThisProcessByItsFileNameAndPidOne) {
    std::map<DWORD, std::string> processes;
    ASSERT_TRUE(takeSnapshot(&processes));
    ASSERT_EQ(processes.count(static_cast<DWORD>(getpid())), 1u);
    // The name the test was started by, which is its file's name.
    EXPECT_EQ(processes[static_cast<DWORD>(getpid())], program_invocation_short_name);
    EXPECT_EQ(processes.count(1), 1u);
}

TEST(ProcessSnapshotTest, WalkEndsAndStartsOver) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    ASSERT_TRUE(Process32First(snapshot, &entry));
    DWORD firstPid = entry.th32ProcessID;
    size_t count = 1;
    while (Process32Next(snapshot, &entry)) ++count;
    EXPECT_GE(count, 2u);
    EXPECT_FALSE(Process32Next(snapshot, &entry));  // stays at the end
    ASSERT_TRUE(Process32First(snapshot, &entry));
    EXPECT_EQ(entry.th32ProcessID, firstPid);
    // An entry that declares itself too small is not written.
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Process32First(snapshot, &entry));
    EXPECT_TRUE(CloseHandle(snapshot));
    EXPECT_FALSE(Process32First(INVALID_HANDLE_VALUE, &entry));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}


TEST(ProcessSnapshotTest, ProgramWhoseFileWasRemovedKeepsItsName) {
    const char* const names[] = {"doomed", "doomed with spaces", "doomed (deleted)"};
    char dir[] = "/tmp/platform-linux-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const char* name : names) {
        std::string path = std::string(dir) + "/" + name;
        ASSERT_TRUE(copyExecutable("/bin/sleep", path)) << path;
        char* argv[] = {const_cast<char*>(name), const_cast<char*>("30"), nullptr};
        pid_t pid = -1;
        // posix_spawn returns once the child runs the new program, so its
        // exe link already names the copy.
        int spawned = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
        bool removed = unlink(path.c_str()) == 0;
        std::map<DWORD, std::string> processes;
        bool taken = spawned == 0 && takeSnapshot(&processes);
        if (spawned == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(spawned, 0) << strerror(spawned);
        EXPECT_TRUE(removed);
        EXPECT_TRUE(taken);
        EXPECT_EQ(processes[static_cast<DWORD>(pid)], name);
    }
    EXPECT_EQ(rmdir(dir), 0);
}

}  // namespace

// The Linux layer's parsers and its pure table steps, fed crafted kernel
// text and messages; nothing here reads the machine.

#include "linux/parsers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "row_order.h"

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
    bool gone;  // the file has no link left, so the kernel's mark is its own
    size_t nameSize;
    std::string name;
};

TEST(ExeFileNameTest, LastComponentShownWithoutControlBytesLessTheMarkOfAGoneFile) {
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    std::string everyControlByte;
    for (int c = 0x01; c <= 0x1F; ++c) everyControlByte += static_cast<char>(c);
    everyControlByte += '\x7F';
    const ExeNameCase cases[] = {
        {"plain path", "/usr/bin/prog", false, 256, "prog"},
        {"no directory", "prog", false, 256, "prog"},
        {"removed or replaced binary", "/opt/app/prog (deleted)", true, 256, "prog"},
        {"a file named with the mark keeps it", "/opt/app/prog (deleted)", false, 256,
         "prog (deleted)"},
        {"such a file removed loses one mark", "/opt/app/prog (deleted) (deleted)", true, 256,
         "prog (deleted)"},
        {"gone, but without the mark", "/opt/app/prog", true, 256, "prog"},
        {"mark inside the name is kept", "/opt/app/prog (deleted).bin", true, 256,
         "prog (deleted).bin"},
        {"mark in a directory is kept out", "/opt/x (deleted)/prog", false, 256, "prog"},
        {"mark without its space stays", "/opt/app/prog(deleted)", true, 256, "prog(deleted)"},
        {"spaces", "/opt/my app/run me now", false, 256, "run me now"},
        {"a forged result line", "/tmp/svc\nResult: 0\n", false, 256, "svc?Result: 0?"},
        {"every control byte", "/tmp/a" + everyControlByte + "z", false, 256,
         "a" + std::string(32, '?') + "z"},
        {"bytes beside the control range stay", "/tmp/ ~\x80\xFF", false, 256, " ~\x80\xFF"},
        {"control bytes of a removed file", "/tmp/a\tb (deleted)", true, 256, "a?b"},
        {"a control byte in the mark is no mark", "/tmp/a (deleted\x7F", true, 256,
         "a (deleted?"},
        {"longest Linux file name", "/tmp/" + name255, false, 256, name255},
        {"longest name, removed", "/tmp/" + name255 + " (deleted)", true, 256, name255},
        {"one byte too long for the buffer", "/tmp/" + name256, false, 256, ""},
        {"exactly filling a small buffer", "/bin/abc", false, 4, "abc"},
        {"one past a small buffer", "/bin/abcd", false, 4, ""},
        {"name of the mark alone", "/tmp/ (deleted)", true, 256, ""},
    };
    for (const ExeNameCase& c : cases) {
        std::vector<char> target(c.target.begin(), c.target.end());
        std::vector<char> name(c.nameSize, 'X');
        size_t length =
            exeFileName(target.data(), target.size(), c.gone, name.data(), name.size());
        EXPECT_EQ(length, c.name.size()) << c.what;
        EXPECT_EQ(std::string(name.data()), c.name) << c.what;
    }
}

TEST(ExeFileNameTest, EmptyBufferIsLeftAlone) {
    char name[1] = {'X'};
    EXPECT_EQ(exeFileName("/bin/a", 6, false, name, 0), 0u);
    EXPECT_EQ(name[0], 'X');
}

TEST(ExeFileNameTest, OnlyATrailingMarkCounts) {
    const struct {
        std::string target;
        bool marked;
    } cases[] = {
        {"/bin/a (deleted)", true},   {" (deleted)", true},      {"/bin/a", false},
        {"/bin/a (deleted).x", false}, {"(deleted)", false},     {"", false},
        {"/bin/a  (deleted)", true},  {"/bin/a (Deleted)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endsInDeletedMark(c.target.data(), c.target.size()), c.marked) << c.target;
    }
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

Bytes errorMessage(int error, uint32_t sequence = kSequence) {
    nlmsgerr body;
    std::memset(&body, 0, sizeof body);
    body.error = error;
    Bytes payload(sizeof body);
    std::memcpy(payload.data(), &body, sizeof body);
    return message(NLMSG_ERROR, sequence, payload);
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
    ULONG failure = NO_ERROR;  // the table error code of a kDumpFailed
};

void expectParsed(const DatagramCase& c) {
    // An exact-size heap copy, so that a read past the end shows under ASan.
    std::vector<unsigned char> datagram(c.datagram);
    SocketList out;
    ULONG failure = NO_ERROR;
    DumpStep step = parseDiagDatagram(datagram.data(), datagram.size(), kSequence, &out, &failure);
    settleIpv6Sockets(&out);
    EXPECT_EQ(step, c.step) << c.what;
    if (c.step == kDumpFailed && step == kDumpFailed) {
        EXPECT_EQ(failure, c.failure) << c.what;
    }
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
        {"end with a negative status: the dump failed", doneMessage(-ENOBUFS), kDumpFailed, {},
         ERROR_NOT_ENOUGH_MEMORY},
        {"error message", listenerMessage + errorMessage(-EINVAL), kDumpFailed, {listener},
         ERROR_GEN_FAILURE},
        {"truncated header after a message", listenerMessage + Bytes(8, 0), kDumpFailed,
         {listener}, ERROR_GEN_FAILURE},
        {"truncated header alone", Bytes(12, 0), kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"length past the end of the datagram",
         message(SOCK_DIAG_BY_FAMILY, kSequence,
                 diagPayload(AF_INET, kListenState, kListen, kAny, 1001), 400),
         kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"length shorter than a header",
         message(SOCK_DIAG_BY_FAMILY, kSequence, Bytes(80, 0), 8), kDumpFailed, {},
         ERROR_GEN_FAILURE},
        {"socket message too short for its record",
         message(SOCK_DIAG_BY_FAMILY, kSequence, Bytes(20, 0)), kDumpFailed, {},
         ERROR_GEN_FAILURE},
        {"IPv6 listener without its V6ONLY flag counts, as 0.0.0.0",
         listenerMessage +
             message(SOCK_DIAG_BY_FAMILY, kSequence,
                     diagPayload(AF_INET6, kListenState, kListen, kAny, 1003)) +
             connectionMessage,
         kDumpMore,
         {listener, expectedRecord(MIB_TCP_STATE_LISTEN, {0, 0, 0, 0, 8080}, kAny, 1003),
          connection}},
        {"other sequence ignored, its end included",
         socketMessage(kListenState, kListen, kAny, 1004, kSequence + 1) +
             doneMessage(-ENOBUFS, kSequence + 1) + doneMessage(0, kSequence + 1) +
             connectionMessage,
         kDumpMore, {connection}},
        {"other sequence, then ours ends", doneMessage(0, 99) + doneMessage(0), kDumpDone, {}},
    };
    for (const DatagramCase& c : cases) expectParsed(c);
}

// One attribute after a socket message; length overrides nla_len when not 0.
Bytes attribute(uint16_t type, const Bytes& value, uint16_t length = 0) {
    nlattr header;
    header.nla_len = length ? length : static_cast<uint16_t>(NLA_HDRLEN + value.size());
    header.nla_type = type;
    Bytes out(sizeof header);
    std::memcpy(out.data(), &header, sizeof header);
    out = out + value;
    out.resize(NLA_ALIGN(out.size()), 0);
    return out;
}

// An AF_INET6 socket message, addresses as text, followed by attributes.
Bytes socket6Message(uint8_t state, const char* local, uint16_t localPort, const char* remote,
                     uint16_t remotePort, uint32_t inode, const Bytes& attributes,
                     bool pad = true) {
    inet_diag_msg m;
    std::memset(&m, 0, sizeof m);
    m.idiag_family = AF_INET6;
    m.idiag_state = state;
    EXPECT_EQ(inet_pton(AF_INET6, local, m.id.idiag_src), 1) << local;
    EXPECT_EQ(inet_pton(AF_INET6, remote, m.id.idiag_dst), 1) << remote;
    m.id.idiag_sport = htons(localPort);
    m.id.idiag_dport = htons(remotePort);
    m.idiag_inode = inode;
    Bytes payload(sizeof m);
    std::memcpy(payload.data(), &m, sizeof m);
    return message(SOCK_DIAG_BY_FAMILY, kSequence, payload + attributes, 0, pad);
}

// The attributes the kernel sends with an IPv6 socket and no extensions
// asked for; INET_DIAG_SKV6ONLY comes with listening and bound sockets only.
Bytes kernelAttributes(int v6Only) {
    const Bytes shutdown = attribute(INET_DIAG_SHUTDOWN, {0});
    const Bytes cgroup = attribute(INET_DIAG_CGROUP_ID, Bytes(8, 1));
    if (v6Only < 0) return shutdown + cgroup;
    return shutdown + attribute(INET_DIAG_SKV6ONLY, {static_cast<unsigned char>(v6Only)}) + cgroup;
}

TEST(ParseDiagDatagramTest, IPv6SocketsThatHoldAnIPv4Endpoint) {
    const uint8_t kListenState = 10, kEstablished = 1, kTimeWait = 6, kClose = 7;
    const Endpoint kWildcard{0, 0, 0, 0, 8080};
    const Bytes shutdownOnly = attribute(INET_DIAG_SHUTDOWN, {0});
    const Bytes dualStack = socket6Message(kListenState, "::", 8080, "::", 0, 2001, kernelAttributes(0));
    const Bytes ipv6Only = socket6Message(kListenState, "::", 8080, "::", 0, 2002, kernelAttributes(1));
    const SocketRecord dualStackRow = expectedRecord(MIB_TCP_STATE_LISTEN, kWildcard, kAny, 2001);

    const DatagramCase cases[] = {
        {"dual-stack listener on :: is 0.0.0.0", dualStack, kDumpMore, {dualStackRow}},
        {"IPv6-only listener on :: is left out", ipv6Only, kDumpMore, {}},
        {"dual-stack socket bound, not listening",
         socket6Message(kClose, "::", 8080, "::", 0, 2003, kernelAttributes(0)), kDumpMore,
         {expectedRecord(MIB_TCP_STATE_CLOSED, kWildcard, kAny, 2003)}},
        {"IPv6-only socket bound, not listening, is left out",
         socket6Message(kClose, "::", 8080, "::", 0, 2004, kernelAttributes(1)), kDumpMore, {}},
        {"any byte but 0 means IPv6-only",
         socket6Message(kListenState, "::", 8080, "::", 0, 2005,
                        attribute(INET_DIAG_SKV6ONLY, {0x80})),
         kDumpMore, {}},
        {"V6ONLY flag missing: taken as dual-stack",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001, kernelAttributes(-1)), kDumpMore,
         {dualStackRow}},
        {"no attributes at all: taken as dual-stack",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001, {}), kDumpMore, {dualStackRow}},
        {"V6ONLY flag without its byte",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001,
                        shutdownOnly + attribute(INET_DIAG_SKV6ONLY, {})),
         kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"V6ONLY flag longer than its message",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001,
                        shutdownOnly + attribute(INET_DIAG_SKV6ONLY, {0}, 40)),
         kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"attribute header cut short before V6ONLY",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001, shutdownOnly + Bytes{8, 0}, false),
         kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"attribute shorter than its header before V6ONLY",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001,
                        attribute(INET_DIAG_SHUTDOWN, {0}, 2) + attribute(INET_DIAG_SKV6ONLY, {1})),
         kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"the flag is found past other attributes and the flag bits of its type",
         socket6Message(kListenState, "::", 8080, "::", 0, 2002,
                        shutdownOnly + attribute(INET_DIAG_CGROUP_ID, Bytes(8, 0)) +
                            attribute(INET_DIAG_SKV6ONLY | NLA_F_NET_BYTEORDER, {1})),
         kDumpMore, {}},
        {"mapped listener",
         socket6Message(kListenState, "::ffff:127.0.0.1", 8080, "::", 0, 2006, kernelAttributes(0)),
         kDumpMore, {expectedRecord(MIB_TCP_STATE_LISTEN, kListen, kAny, 2006)}},
        {"mapped connection: local and remote in IPv4 form",
         socket6Message(kEstablished, "::ffff:127.0.0.1", 8080, "::ffff:10.1.2.3", 40000, 2007,
                        kernelAttributes(-1)),
         kDumpMore, {expectedRecord(MIB_TCP_STATE_ESTAB, kListen, kPeer, 2007)}},
        {"mapped connection in TIME_WAIT, no inode, no attributes",
         socket6Message(kTimeWait, "::ffff:127.0.0.1", 8080, "::ffff:10.1.2.3", 40000, 0, {}),
         kDumpMore, {expectedRecord(MIB_TCP_STATE_TIME_WAIT, kListen, kPeer, 0)}},
        {"mapped 0.0.0.0",
         socket6Message(kListenState, "::ffff:0.0.0.0", 8080, "::", 0, 2008, kernelAttributes(0)),
         kDumpMore, {expectedRecord(MIB_TCP_STATE_LISTEN, kWildcard, kAny, 2008)}},
        {"mapped local, remote not IPv4: 0.0.0.0 with its port",
         socket6Message(kEstablished, "::ffff:127.0.0.1", 8080, "2001:db8::1", 40000, 2009,
                        kernelAttributes(-1)),
         kDumpMore, {expectedRecord(MIB_TCP_STATE_ESTAB, kListen, {0, 0, 0, 0, 40000}, 2009)}},
        {"IPv6-only listeners on ::1, global and link-local addresses left out",
         socket6Message(kListenState, "::1", 8080, "::", 0, 2010, kernelAttributes(1)) +
             socket6Message(kListenState, "2001:db8::5", 8080, "::", 0, 2012, kernelAttributes(1)) +
             socket6Message(kListenState, "fe80::1", 8080, "::", 0, 2013, kernelAttributes(1)),
         kDumpMore, {}},
        {"addresses one step from mapped, IPv6-only, left out",
         socket6Message(kListenState, "::127.0.0.1", 8080, "::", 0, 2014, kernelAttributes(1)) +
             socket6Message(kListenState, "::fffe:127.0.0.1", 8080, "::", 0, 2015,
                            kernelAttributes(1)) +
             socket6Message(kListenState, "::1:ffff:127.0.0.1", 8080, "::", 0, 2016,
                            kernelAttributes(1)) +
             socket6Message(kListenState, "64:ff9b::127.0.0.1", 8080, "::", 0, 2017,
                            kernelAttributes(1)),
         kDumpMore, {}},
        {"a socket on ::1 whose V6ONLY is off holds the IPv4 port: 0.0.0.0",
         socket6Message(kClose, "::1", 8080, "::", 0, 2018, kernelAttributes(0)), kDumpMore,
         {expectedRecord(MIB_TCP_STATE_CLOSED, kWildcard, kAny, 2018)}},
        {"IPv6-only socket bound to ::1, not listening, left out",
         socket6Message(kClose, "::1", 8080, "::", 0, 2019, kernelAttributes(1)), kDumpMore, {}},
    };
    for (const DatagramCase& c : cases) expectParsed(c);
}

// Connections carry no V6ONLY flag: one that was not accepted from an
// IPv6-only listener counts for its port, whatever its address.
TEST(ParseDiagDatagramTest, IPv6ConnectionsCountUnlessAcceptedFromAnIPv6OnlyListener) {
    const uint8_t kListenState = 10, kEstablished = 1, kTimeWait = 6;
    const Endpoint kClient{0, 0, 0, 0, 40000}, kServer{0, 0, 0, 0, 8080};
    const Bytes client = socket6Message(kEstablished, "::1", 40000, "::1", 8080, 3001,
                                        kernelAttributes(-1));
    const Bytes accepted = socket6Message(kEstablished, "::1", 8080, "::1", 40000, 3002,
                                          kernelAttributes(-1));
    const SocketRecord clientRow = expectedRecord(MIB_TCP_STATE_ESTAB, kClient, {0, 0, 0, 0, 8080}, 3001);
    const SocketRecord acceptedRow = expectedRecord(MIB_TCP_STATE_ESTAB, kServer, kClient, 3002);
    const SocketRecord dualStackListener = expectedRecord(MIB_TCP_STATE_LISTEN, kServer, kAny, 3003);

    const DatagramCase cases[] = {
        {"a client on ::1 that never bound: 0.0.0.0", client, kDumpMore, {clientRow}},
        {"a client on a global address", 
         socket6Message(kEstablished, "2001:db8::5", 40000, "2001:db8::9", 8080, 3001,
                        kernelAttributes(-1)),
         kDumpMore, {clientRow}},
        {"accepted from an IPv6-only listener on ::1, listed before or after it",
         socket6Message(kListenState, "::1", 8080, "::", 0, 3004, kernelAttributes(1)) + accepted +
             client + accepted +
             socket6Message(kListenState, "::1", 8080, "::", 0, 3004, kernelAttributes(1)),
         kDumpMore, {clientRow}},
        {"accepted from an IPv6-only listener on ::",
         socket6Message(kListenState, "::", 8080, "::", 0, 3004, kernelAttributes(1)) + accepted,
         kDumpMore, {}},
        {"the listener of another port or address settles nothing",
         socket6Message(kListenState, "::1", 8081, "::", 0, 3005, kernelAttributes(1)) +
             socket6Message(kListenState, "::2", 8080, "::", 0, 3006, kernelAttributes(1)) +
             accepted,
         kDumpMore, {acceptedRow}},
        {"accepted from a dual-stack listener: both count",
         socket6Message(kListenState, "::", 8080, "::", 0, 3003, kernelAttributes(0)) + accepted,
         kDumpMore, {dualStackListener, acceptedRow}},
        {"a draining server: the listener gone, its connection counts", accepted, kDumpMore,
         {acceptedRow}},
        {"an IPv6-only socket bound and idle settles nothing",
         socket6Message(7, "::1", 8080, "::", 0, 3007, kernelAttributes(1)) + accepted,
         kDumpMore, {acceptedRow}},
        {"TIME_WAIT on ::1: counted, with no inode",
         socket6Message(kTimeWait, "::1", 40000, "::1", 8080, 0, {}), kDumpMore,
         {expectedRecord(MIB_TCP_STATE_TIME_WAIT, kClient, {0, 0, 0, 0, 8080}, 0)}},
    };
    for (const DatagramCase& c : cases) expectParsed(c);
}

TEST(ParseDiagDatagramTest, IPv4AndIPv6InOneDatagram) {
    const uint8_t kListenState = 10;
    const Endpoint kWildcard{0, 0, 0, 0, 8080};
    const Bytes dualStack = socket6Message(kListenState, "::", 8080, "::", 0, 2001, kernelAttributes(0));
    const Bytes ipv6Only = socket6Message(kListenState, "::", 8080, "::", 0, 2002, kernelAttributes(1));
    const SocketRecord dualStackRow = expectedRecord(MIB_TCP_STATE_LISTEN, kWildcard, kAny, 2001);
    const SocketRecord ipv4Listener = expectedRecord(MIB_TCP_STATE_LISTEN, kListen, kAny, 1001);
    const DatagramCase cases[] = {
        {"IPv4 and IPv6 in one datagram, in their order",
         socketMessage(kListenState, kListen, kAny, 1001) + ipv6Only + dualStack +
             socketMessage(kListenState, kListen, kAny, 1001) + doneMessage(0),
         kDumpDone, {ipv4Listener, dualStackRow, ipv4Listener}},
    };
    for (const DatagramCase& c : cases) expectParsed(c);
}

// The kernel's errno, from an error message or from the end of a dump that
// failed, as the table's error code; whatever else is malformed.
TEST(ParseDiagDatagramTest, FailuresCarryTheirTableErrorCode) {
    Bytes cutErrorPayload = message(NLMSG_ERROR, kSequence, Bytes{0xfe, 0xff});
    const DatagramCase cases[] = {
        {"refused: no sock_diag for TCP", errorMessage(-ENOENT), kDumpFailed, {},
         ERROR_NOT_SUPPORTED},
        {"refused: no such family", errorMessage(-EAFNOSUPPORT), kDumpFailed, {},
         ERROR_NOT_SUPPORTED},
        {"refused: no memory", errorMessage(-ENOMEM), kDumpFailed, {}, ERROR_NOT_ENOUGH_MEMORY},
        {"refused: not permitted", errorMessage(-EPERM), kDumpFailed, {}, ERROR_ACCESS_DENIED},
        {"refused: access", errorMessage(-EACCES), kDumpFailed, {}, ERROR_ACCESS_DENIED},
        {"refused: anything else", errorMessage(-EINVAL), kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"an acknowledgement a dump never asks for", errorMessage(0), kDumpFailed, {},
         ERROR_GEN_FAILURE},
        {"a positive error", errorMessage(ENOMEM), kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"the lowest int", errorMessage(INT_MIN), kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"error message cut short", cutErrorPayload, kDumpFailed, {}, ERROR_GEN_FAILURE},
        {"dump ended failing: no memory", doneMessage(-ENOMEM), kDumpFailed, {},
         ERROR_NOT_ENOUGH_MEMORY},
        {"dump ended failing: not permitted", doneMessage(-EPERM), kDumpFailed, {},
         ERROR_ACCESS_DENIED},
        {"dump ended failing: the lowest int", doneMessage(INT_MIN), kDumpFailed, {},
         ERROR_GEN_FAILURE},
        {"an error of another sequence is not ours", errorMessage(-ENOMEM, kSequence + 1),
         kDumpMore, {}},
    };
    for (const DatagramCase& c : cases) expectParsed(c);
}

TEST(ParseDiagDatagramTest, AddressesAndPortsStayInNetworkByteOrder) {
    const Bytes datagram = socketMessage(1, {192, 168, 7, 9, 0x1F90}, {10, 0, 0, 1, 0x0102}, 5);
    SocketList out;
    ULONG failure = NO_ERROR;
    ASSERT_EQ(parseDiagDatagram(datagram.data(), datagram.size(), kSequence, &out, &failure),
              kDumpMore);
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


}  // namespace

namespace {

TEST(ProcTextTest, StartTimeIsField22AfterTheName) {
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
    const struct {
        const char* what;
        std::string text;
        bool read;
        uint64_t start;
    } cases[] = {
        {"plain name", "42 (svc)" + tail, true, 987654321},
        {"a name with spaces and parentheses", "42 (a) (b c)" + tail, true, 987654321},
        {"no name", "42 svc S 1 2", false, 0},
        {"cut short before the field", "42 (svc) S 1 2 3", false, 0},
        {"not a number", "42 (svc) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x1 20", false, 0},
        {"too many digits", "42 (svc) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " +
                                std::string(25, '9') + " 20", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t start = 0;
        EXPECT_EQ(parseStartTime(c.text.data(), c.text.size(), &start), c.read) << c.what;
        if (c.read) {
            EXPECT_EQ(start, c.start) << c.what;
        }
    }
}

TEST(ProcTextTest, RingFileLinesGiveTheirSocketsInode) {
    const struct {
        const char* what;
        std::string line;
        bool socket;
        uint32_t inode;
    } cases[] = {
        {"a socket", "    0: socket:[12345]", true, 12345},
        {"with its newline", "   17: socket:[7]\n", true, 7},
        {"a file", "    1: /tmp/data", false, 0},
        {"another section's line", "UserBufs:\t0", false, 0},
        {"no index", "socket:[12345]", false, 0},
        {"no space after the colon", "    0:socket:[12345]", false, 0},
        {"an inode past 32 bits", "    0: socket:[4294967296]", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t inode = 0;
        EXPECT_EQ(parseRingFileLine(c.line.data(), c.line.size(), &inode), c.socket) << c.what;
        if (c.socket) {
            EXPECT_EQ(inode, c.inode) << c.what;
        }
    }
}

}  // namespace

// The reader of sock_diag answers, and which IPv6 rows it gives hold no
// IPv4 port, fed crafted netlink datagrams; nothing here reads the machine.

#include "linux/diag_datagram.h"
#include "linux/ipv6_connections.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace linux_platform;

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

SocketRecord expectedRecord(uint8_t state, Endpoint local, Endpoint remote, uint32_t inode) {
    const unsigned char localBytes[4] = {local.a, local.b, local.c, local.d};
    const unsigned char remoteBytes[4] = {remote.a, remote.b, remote.c, remote.d};
    SocketRecord r{};
    std::memcpy(&r.localAddr, localBytes, 4);
    std::memcpy(&r.remoteAddr, remoteBytes, 4);
    r.state = state;
    r.localPort = local.port;
    r.remotePort = remote.port;
    r.inode = inode;
    return r;
}

struct DatagramCase {
    const char* what;
    Bytes datagram;
    DumpStep step;
    std::vector<SocketRecord> records;
    uint32_t failure = 0;  // the failure code of a kDumpFailed
};

void expectParsed(const DatagramCase& c) {
    // An exact-size heap copy, so that a read past the end shows under ASan.
    std::vector<unsigned char> datagram(c.datagram);
    SocketList out;
    ReadFailure failure{0, 0, nullptr};
    DumpStep step =
        parseDiagDatagram(datagram.data(), datagram.size(), kSequence, nullptr, &out, &failure);
    // IPv6-only listeners are kept only to tell which connections they
    // accepted (see the IPv6-only rows test below), never as endpoints.
    size_t kept = 0;
    for (size_t i = 0; i < out.count; ++i) {
        if (out.items[i].standing != kV6OnlyListener) out.items[kept++] = out.items[i];
    }
    out.count = kept;
    EXPECT_EQ(step, c.step) << c.what;
    if (c.step == kDumpFailed && step == kDumpFailed) {
        EXPECT_EQ(failure.code, c.failure) << c.what;
    }
    EXPECT_EQ(out.count, c.records.size()) << c.what;
    for (size_t i = 0; i < out.count && i < c.records.size(); ++i) {
        const SocketRecord& got = out.items[i];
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
    const SocketRecord listener = expectedRecord(TCP_LISTEN, kListen, kAny, 1001);
    const SocketRecord connection = expectedRecord(TCP_ESTABLISHED, kListen, kPeer, 1002);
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
                                         Bytes{5, 0, 9, 9, 1},
                                     0, false),
         kDumpMore, {connection, listener}},
        {"sockets then the end", listenerMessage + doneMessage(0), kDumpDone, {listener}},
        {"end alone", doneMessage(0), kDumpDone, {}},
        {"end with a negative status: the dump failed", doneMessage(-ENOBUFS), kDumpFailed, {},
         kNotEnoughMemory},
        {"error message", listenerMessage + errorMessage(-EINVAL), kDumpFailed, {listener},
         kReadFailed},
        {"truncated header after a message", listenerMessage + Bytes(8, 0), kDumpFailed,
         {listener}, kReadFailed},
        {"truncated header alone", Bytes(12, 0), kDumpFailed, {}, kReadFailed},
        {"length past the end of the datagram",
         message(SOCK_DIAG_BY_FAMILY, kSequence,
                 diagPayload(AF_INET, kListenState, kListen, kAny, 1001), 400),
         kDumpFailed, {}, kReadFailed},
        {"length shorter than a header",
         message(SOCK_DIAG_BY_FAMILY, kSequence, Bytes(80, 0), 8), kDumpFailed, {},
         kReadFailed},
        {"socket message too short for its record",
         message(SOCK_DIAG_BY_FAMILY, kSequence, Bytes(20, 0)), kDumpFailed, {},
         kReadFailed},
        {"IPv6 listener without its V6ONLY flag counts, as 0.0.0.0",
         listenerMessage +
             message(SOCK_DIAG_BY_FAMILY, kSequence,
                     diagPayload(AF_INET6, kListenState, kListen, kAny, 1003)) +
             connectionMessage,
         kDumpMore,
         {listener, expectedRecord(TCP_LISTEN, {0, 0, 0, 0, 8080}, kAny, 1003),
          connection}},
        {"other sequence ignored, its end included",
         socketMessage(kListenState, kListen, kAny, 1004, kSequence + 1) +
             doneMessage(-ENOBUFS, kSequence + 1) + doneMessage(0, kSequence + 1) +
             connectionMessage,
         kDumpMore, {connection}},
        {"other sequence, then ours ends", doneMessage(0, 99) + doneMessage(0), kDumpDone, {}},
        // The one walk of both families answers with its request's type.
        {"messages of the older request's type",
         message(TCPDIAG_GETSOCK, kSequence,
                 diagPayload(AF_INET, kListenState, kListen, kAny, 1001)) +
             connectionMessage,
         kDumpMore, {listener, connection}},
        {"a message of another type is no socket",
         message(SOCK_DESTROY, kSequence,
                 diagPayload(AF_INET, kListenState, kListen, kAny, 1001)) +
             connectionMessage,
         kDumpMore, {connection}},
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
    const SocketRecord dualStackRow = expectedRecord(TCP_LISTEN, kWildcard, kAny, 2001);

    const DatagramCase cases[] = {
        {"dual-stack listener on :: is 0.0.0.0", dualStack, kDumpMore, {dualStackRow}},
        {"IPv6-only listener on :: is left out", ipv6Only, kDumpMore, {}},
        {"dual-stack socket bound, not listening",
         socket6Message(kClose, "::", 8080, "::", 0, 2003, kernelAttributes(0)), kDumpMore,
         {expectedRecord(TCP_CLOSE, kWildcard, kAny, 2003)}},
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
         kDumpFailed, {}, kReadFailed},
        {"V6ONLY flag longer than its message",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001,
                        shutdownOnly + attribute(INET_DIAG_SKV6ONLY, {0}, 40)),
         kDumpFailed, {}, kReadFailed},
        {"attribute header cut short before V6ONLY",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001, shutdownOnly + Bytes{8, 0}, false),
         kDumpFailed, {}, kReadFailed},
        {"attribute shorter than its header before V6ONLY",
         socket6Message(kListenState, "::", 8080, "::", 0, 2001,
                        attribute(INET_DIAG_SHUTDOWN, {0}, 2) + attribute(INET_DIAG_SKV6ONLY, {1})),
         kDumpFailed, {}, kReadFailed},
        {"the flag is found past other attributes and the flag bits of its type",
         socket6Message(kListenState, "::", 8080, "::", 0, 2002,
                        shutdownOnly + attribute(INET_DIAG_CGROUP_ID, Bytes(8, 0)) +
                            attribute(INET_DIAG_SKV6ONLY | NLA_F_NET_BYTEORDER, {1})),
         kDumpMore, {}},
        {"mapped listener",
         socket6Message(kListenState, "::ffff:127.0.0.1", 8080, "::", 0, 2006, kernelAttributes(0)),
         kDumpMore, {expectedRecord(TCP_LISTEN, kListen, kAny, 2006)}},
        {"mapped connection: local and remote in IPv4 form",
         socket6Message(kEstablished, "::ffff:127.0.0.1", 8080, "::ffff:10.1.2.3", 40000, 2007,
                        kernelAttributes(-1)),
         kDumpMore, {expectedRecord(TCP_ESTABLISHED, kListen, kPeer, 2007)}},
        {"mapped connection in TIME_WAIT, no inode, no attributes",
         socket6Message(kTimeWait, "::ffff:127.0.0.1", 8080, "::ffff:10.1.2.3", 40000, 0, {}),
         kDumpMore, {expectedRecord(TCP_TIME_WAIT, kListen, kPeer, 0)}},
        {"mapped 0.0.0.0",
         socket6Message(kListenState, "::ffff:0.0.0.0", 8080, "::", 0, 2008, kernelAttributes(0)),
         kDumpMore, {expectedRecord(TCP_LISTEN, kWildcard, kAny, 2008)}},
        {"mapped local, remote not IPv4: 0.0.0.0 with its port",
         socket6Message(kEstablished, "::ffff:127.0.0.1", 8080, "2001:db8::1", 40000, 2009,
                        kernelAttributes(-1)),
         kDumpMore, {expectedRecord(TCP_ESTABLISHED, kListen, {0, 0, 0, 0, 40000}, 2009)}},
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
         {expectedRecord(TCP_CLOSE, kWildcard, kAny, 2018)}},
        {"IPv6-only socket bound to ::1, not listening, left out",
         socket6Message(kClose, "::1", 8080, "::", 0, 2019, kernelAttributes(1)), kDumpMore, {}},
    };
    for (const DatagramCase& c : cases) expectParsed(c);
}

// Every attribute a socket message carries is read by one rule, whatever
// the family and whichever attribute is sought: a list that does not walk
// to its end fails the answer as cut short; within a whole list the MPTCP
// subflow mark is the ULP name "mptcp", the flag bits of a type aside.
TEST(ParseDiagDatagramTest, AttributesOfEveryFamilyAreReadByOneRule) {
    const uint8_t kListenState = 10, kEstablished = 1;
    auto ipv4 = [&](const Bytes& attributes) {
        return message(SOCK_DIAG_BY_FAMILY, kSequence,
                       diagPayload(AF_INET, kEstablished, kListen, kPeer, 3001) + attributes);
    };
    auto ulp = [](const Bytes& name, uint16_t type = INET_DIAG_ULP_INFO) {
        return attribute(type, attribute(INET_ULP_INFO_NAME, name) +
                                   attribute(INET_ULP_INFO_MPTCP, Bytes(8, 0)));
    };
    const Bytes mptcp{'m', 'p', 't', 'c', 'p', 0};
    const Bytes shutdown = attribute(INET_DIAG_SHUTDOWN, {0});
    const Bytes tooLong = attribute(INET_DIAG_SHUTDOWN, {0}, 40);
    const struct {
        const char* what;
        Bytes datagram;
        DumpStep step;
        std::vector<bool> subflows;  // one per row kept
    } cases[] = {
        {"no attributes", ipv4({}), kDumpMore, {false}},
        {"an MPTCP subflow", ipv4(shutdown + ulp(mptcp)), kDumpMore, {true}},
        {"the ULP attribute with its nested flag",
         ipv4(ulp(mptcp, INET_DIAG_ULP_INFO | NLA_F_NESTED)), kDumpMore, {true}},
        {"another ULP", ipv4(ulp({'t', 'l', 's', 0})), kDumpMore, {false}},
        {"a name that only begins so", ipv4(ulp({'m', 'p', 't', 'c', 'p', 'x', 0})), kDumpMore,
         {false}},
        {"a name without its end", ipv4(ulp({'m', 'p', 't', 'c', 'p'})), kDumpMore, {false}},
        {"an IPv6 subflow on a mapped address",
         socket6Message(kEstablished, "::ffff:127.0.0.1", 8080, "::ffff:10.1.2.3", 40000, 3002,
                        kernelAttributes(-1) + ulp(mptcp)),
         kDumpMore, {true}},
        {"IPv4: an attribute longer than the message", ipv4(shutdown + tooLong), kDumpFailed, {}},
        {"IPv4: bytes too few for a header at the end",
         message(SOCK_DIAG_BY_FAMILY, kSequence,
                 diagPayload(AF_INET, kEstablished, kListen, kPeer, 3001) + shutdown + Bytes{1, 2},
                 0, false),
         kDumpFailed, {}},
        {"IPv4: an attribute shorter than its header", ipv4(attribute(INET_DIAG_SHUTDOWN, {0}, 2)),
         kDumpFailed, {}},
        {"IPv4: the ULP's own list malformed",
         ipv4(attribute(INET_DIAG_ULP_INFO, attribute(INET_ULP_INFO_NAME, mptcp, 30))),
         kDumpFailed, {}},
        {"mapped IPv6: a malformed tail",
         socket6Message(kEstablished, "::ffff:127.0.0.1", 8080, "::ffff:10.1.2.3", 40000, 3003,
                        shutdown + tooLong),
         kDumpFailed, {}},
        {"IPv6: a malformed tail after the V6ONLY flag",
         socket6Message(kListenState, "::", 8080, "::", 0, 3004, kernelAttributes(0) + tooLong),
         kDumpFailed, {}},
        {"another family's attributes are not read",
         message(SOCK_DIAG_BY_FAMILY, kSequence,
                 diagPayload(AF_UNIX, kEstablished, kListen, kPeer, 3005) + tooLong) +
             ipv4({}),
         kDumpMore, {false}},
    };
    for (const auto& c : cases) {
        const Bytes datagram(c.datagram);
        SocketList out;
        ReadFailure failure{0, 0, nullptr};
        EXPECT_EQ(parseDiagDatagram(datagram.data(), datagram.size(), kSequence, nullptr, &out,
                                    &failure),
                  c.step)
            << c.what;
        if (c.step == kDumpFailed) {
            EXPECT_EQ(failure.code, kReadFailed) << c.what;
        }
        std::vector<bool> subflows;
        for (size_t i = 0; i < out.count; ++i) subflows.push_back(out.items[i].mptcpSubflow);
        EXPECT_EQ(subflows, c.subflows) << c.what;
        freeSockets(&out);
    }
}

// The standing of each IPv6 socket kept: IPv6-only listeners are kept,
// with their IPv6 address, to tell which connections they accepted.
TEST(ParseDiagDatagramTest, IPv6SocketsKeepTheirStanding) {
    const Bytes datagram =
        socket6Message(10, "::1", 8080, "::", 0, 1, kernelAttributes(1)) +
        socket6Message(10, "::", 8081, "::", 0, 2, kernelAttributes(0)) +
        socket6Message(1, "::1", 8080, "::1", 40000, 3, kernelAttributes(-1)) +
        socket6Message(1, "::ffff:127.0.0.1", 8082, "::ffff:127.0.0.1", 40001, 4,
                       kernelAttributes(-1)) +
        socket6Message(7, "::", 8083, "::", 0, 5, kernelAttributes(1));
    SocketList out;
    ReadFailure failure{0, 0, nullptr};
    ASSERT_EQ(parseDiagDatagram(datagram.data(), datagram.size(), kSequence, nullptr, &out,
                                &failure),
              kDumpMore);
    ASSERT_EQ(out.count, 4u);
    EXPECT_EQ(out.items[0].standing, kV6OnlyListener);
    EXPECT_EQ(out.items[0].localAddr6[3], htonl(1));
    EXPECT_EQ(out.items[1].standing, kDualStack);
    EXPECT_EQ(out.items[2].standing, kV6OnlyUnknown);
    EXPECT_EQ(out.items[3].standing, kIpv4Form);
    freeSockets(&out);
}

// The owners of parsed rows, from a pid list per row ("" names for pid 0).
struct CraftedOwners {
    std::vector<EndpointOwner> owners;
    std::vector<uint32_t> first, count;
    SocketOwners view() {
        SocketOwners o;
        o.owners = owners.data();
        o.firstOwner = first.data();
        o.ownerCount = count.data();
        return o;
    }
};

CraftedOwners craftOwners(const std::vector<std::vector<uint32_t>>& pids) {
    CraftedOwners crafted;
    size_t total = 0;
    for (const auto& row : pids) total += row.size();
    crafted.owners.reserve(total);
    for (const auto& row : pids) {
        crafted.first.push_back(static_cast<uint32_t>(crafted.owners.size()));
        crafted.count.push_back(static_cast<uint32_t>(row.size()));
        for (uint32_t pid : row) crafted.owners.push_back({pid, pid * 10ull, pid ? "prog" : ""});
    }
    return crafted;
}

// Connections carry no V6ONLY flag. One is passed over only when it can be
// shown to have been accepted from an IPv6-only listener: such a listener
// listens where it is, no socket of its port has V6ONLY off, and each of
// its holders holds that listener too. Otherwise it counts, whatever its
// address.
TEST(Ipv6OnlyRowsTest, AConnectionIsPassedOverOnlyWhenShownAcceptedFromAnIPv6OnlyListener) {
    const Bytes v6onlyOnLoopback = socket6Message(10, "::1", 8080, "::", 0, 1, kernelAttributes(1));
    const Bytes v6onlyOnAny = socket6Message(10, "::", 8080, "::", 0, 1, kernelAttributes(1));
    const Bytes accepted = socket6Message(1, "::1", 8080, "::1", 40000, 2, kernelAttributes(-1));
    const Bytes client = socket6Message(1, "::1", 40000, "::1", 8080, 3, kernelAttributes(-1));
    const struct {
        const char* what;
        Bytes datagram;
        std::vector<std::vector<uint32_t>> holders;  // per row, in the dump's order
        std::vector<bool> passedOver;
    } cases[] = {
        {"accepted on ::1, held with the listener; the client counts",
         v6onlyOnLoopback + accepted + client, {{100}, {100}, {100}}, {true, true, false}},
        {"a listener on :: listens for every address", v6onlyOnAny + accepted, {{100}, {100}},
         {true, true}},
        {"listed before its listener", accepted + v6onlyOnAny, {{100}, {100}}, {true, true}},
        {"forked workers: each holds the listener too",
         v6onlyOnAny + accepted, {{100, 101}, {101}}, {true, true}},
        {"held by a process that does not hold the listener (a dual-stack client bound to "
         "the port through SO_REUSEPORT)",
         v6onlyOnAny + accepted, {{100}, {200}}, {true, false}},
        {"shared with such a process", v6onlyOnAny + accepted, {{100}, {100, 200}}, {true, false}},
        {"a holder that cannot be seen", v6onlyOnAny + accepted, {{100}, {100, 0}}, {true, false}},
        {"a dual-stack socket on the port may have accepted it",
         v6onlyOnAny + socket6Message(7, "::", 8080, "::", 0, 4, kernelAttributes(0)) + accepted,
         {{100}, {100}, {100}}, {true, false, false}},
        {"the listener of another port or address shows nothing",
         socket6Message(10, "::1", 8081, "::", 0, 5, kernelAttributes(1)) +
             socket6Message(10, "::2", 8080, "::", 0, 6, kernelAttributes(1)) + accepted,
         {{100}, {100}, {100}}, {true, true, false}},
        {"a draining server: the listener gone, its connection counts", accepted, {{100}},
         {false}},
        {"no holder: nothing to show", v6onlyOnAny + accepted, {{100}, {}}, {true, false}},
    };
    for (const auto& c : cases) {
        SocketList rows;
        ReadFailure failure{0, 0, nullptr};
        ASSERT_EQ(parseDiagDatagram(c.datagram.data(), c.datagram.size(), kSequence, nullptr,
                                    &rows, &failure),
                  kDumpMore)
            << c.what;
        ASSERT_EQ(rows.count, c.holders.size()) << c.what;
        CraftedOwners owners = craftOwners(c.holders);
        std::unique_ptr<bool[]> passedOver(new bool[rows.count]());
        passOverIpv6OnlyRows(rows, owners.view(), passedOver.get());
        EXPECT_EQ(std::vector<bool>(passedOver.get(), passedOver.get() + rows.count), c.passedOver)
            << c.what;
        freeSockets(&rows);
    }
}

TEST(ParseDiagDatagramTest, IPv4AndIPv6InOneDatagram) {
    const uint8_t kListenState = 10;
    const Endpoint kWildcard{0, 0, 0, 0, 8080};
    const Bytes dualStack = socket6Message(kListenState, "::", 8080, "::", 0, 2001, kernelAttributes(0));
    const Bytes ipv6Only = socket6Message(kListenState, "::", 8080, "::", 0, 2002, kernelAttributes(1));
    const SocketRecord dualStackRow = expectedRecord(TCP_LISTEN, kWildcard, kAny, 2001);
    const SocketRecord ipv4Listener = expectedRecord(TCP_LISTEN, kListen, kAny, 1001);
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
         kNotSupported},
        {"refused: no such family", errorMessage(-EAFNOSUPPORT), kDumpFailed, {},
         kNotSupported},
        {"refused: no memory", errorMessage(-ENOMEM), kDumpFailed, {}, kNotEnoughMemory},
        {"refused: not permitted", errorMessage(-EPERM), kDumpFailed, {}, kAccessDenied},
        {"refused: access", errorMessage(-EACCES), kDumpFailed, {}, kAccessDenied},
        {"refused: anything else", errorMessage(-EINVAL), kDumpFailed, {}, kReadFailed},
        {"an acknowledgement a dump never asks for", errorMessage(0), kDumpFailed, {},
         kReadFailed},
        {"a positive error", errorMessage(ENOMEM), kDumpFailed, {}, kReadFailed},
        {"the lowest int", errorMessage(INT_MIN), kDumpFailed, {}, kReadFailed},
        {"error message cut short", cutErrorPayload, kDumpFailed, {}, kReadFailed},
        {"dump ended failing: no memory", doneMessage(-ENOMEM), kDumpFailed, {},
         kNotEnoughMemory},
        {"dump ended failing: not permitted", doneMessage(-EPERM), kDumpFailed, {},
         kAccessDenied},
        {"dump ended failing: the lowest int", doneMessage(INT_MIN), kDumpFailed, {},
         kReadFailed},
        {"an error of another sequence is not ours", errorMessage(-ENOMEM, kSequence + 1),
         kDumpMore, {}},
    };
    for (const DatagramCase& c : cases) expectParsed(c);
}

// Addresses stay as the kernel sends them (network order), ports come in
// host order, and each record keeps the uid of the socket's creator.
TEST(ParseDiagDatagramTest, RecordsKeepAddressesPortsAndTheCreatorsUid) {
    Bytes payload = diagPayload(AF_INET, 1, {192, 168, 7, 9, 0x1F90}, {10, 0, 0, 1, 0x0102}, 5);
    inet_diag_msg m;
    std::memcpy(&m, payload.data(), sizeof m);
    m.idiag_uid = 1000;
    std::memcpy(payload.data(), &m, sizeof m);
    const Bytes datagram = message(SOCK_DIAG_BY_FAMILY, kSequence, payload);
    SocketList out;
    ReadFailure failure{0, 0, nullptr};
    ASSERT_EQ(parseDiagDatagram(datagram.data(), datagram.size(), kSequence, nullptr, &out,
                                &failure),
              kDumpMore);
    ASSERT_EQ(out.count, 1u);
    const SocketRecord& r = out.items[0];
    unsigned char bytes[4];
    std::memcpy(bytes, &r.localAddr, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{192, 168, 7, 9}));
    std::memcpy(bytes, &r.remoteAddr, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(r.localPort, 0x1F90);
    EXPECT_EQ(r.remotePort, 0x0102);
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.uid, 1000u);
    freeSockets(&out);
}

// A failure keeps the kernel's errno beside its code, and a malformed
// answer has none: two failures of one code are told apart.
TEST(ParseDiagDatagramTest, AFailureKeepsItsErrnoAndStep) {
    const struct {
        const char* what;
        Bytes datagram;
        uint32_t code;
        int error;
    } cases[] = {
        {"a filter the kernel will not run", errorMessage(-EINVAL), kReadFailed, EINVAL},
        {"an answer cut short", Bytes(12, 0), kReadFailed, 0},
        {"a dump that ran out of memory", doneMessage(-ENOBUFS), kNotEnoughMemory, ENOBUFS},
        {"no sock_diag for TCP", errorMessage(-ENOENT), kNotSupported, ENOENT},
    };
    for (const auto& c : cases) {
        SocketList out;
        ReadFailure failure{0, 0, nullptr};
        EXPECT_EQ(parseDiagDatagram(c.datagram.data(), c.datagram.size(), kSequence, nullptr,
                                    &out, &failure),
                  kDumpFailed)
            << c.what;
        EXPECT_EQ(failure.code, c.code) << c.what;
        EXPECT_EQ(failure.error, c.error) << c.what;
        EXPECT_NE(failure.step, nullptr) << c.what;
        freeSockets(&out);
    }
}

// Given the blocks, only sockets whose local port lies in one of them are
// kept: the port the kernel filter should have left out, when the kernel
// runs no filter, and the remote port never counts.
TEST(ParseDiagDatagramTest, OnlySocketsOfTheBlocksAreKeptWhenBlocksAreGiven) {
    const PortBlocks blocks{PortRange(8000, 8003), PortRange(8080, 8080), PortRange(65535, 65538)};
    const Bytes datagram =
        socketMessage(10, {127, 0, 0, 1, 7999}, kAny, 1) +
        socketMessage(10, {127, 0, 0, 1, 8000}, kAny, 2) +
        socketMessage(10, {127, 0, 0, 1, 8003}, kAny, 3) +
        socketMessage(10, {127, 0, 0, 1, 8004}, kAny, 4) +
        socketMessage(1, {127, 0, 0, 1, 40000}, {127, 0, 0, 1, 8080}, 5) +
        socketMessage(1, {127, 0, 0, 1, 8080}, {127, 0, 0, 1, 40000}, 6) +
        socket6Message(10, "::", 65535, "::", 0, 7, kernelAttributes(0)) + doneMessage(0);
    SocketList out;
    ReadFailure failure{0, 0, nullptr};
    ASSERT_EQ(parseDiagDatagram(datagram.data(), datagram.size(), kSequence, &blocks, &out,
                                &failure),
              kDumpDone);
    std::vector<uint32_t> inodes;
    for (size_t i = 0; i < out.count; ++i) inodes.push_back(out.items[i].inode);
    EXPECT_EQ(inodes, (std::vector<uint32_t>{2, 3, 6, 7}));
    freeSockets(&out);
}

}  // namespace

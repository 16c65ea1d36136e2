// The dump of the blocks on this machine, asked of the kernel in one walk of
// both families or, where the kernel refuses that, a family at a time: the
// same sockets in the same order either way. The kernel's answers are made
// to fail through the dump's transport, in the kernel's own words (an error
// message, a dump that ends failing part way) or as a failed read, while
// the kernel still has the rest of the refused dump to send.

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linux/socket_dump_testing.h"
#include "machine_ports.h"

namespace {

using namespace linux_platform;

// What is done to the answer of one request.
enum Fault {
    kPassed,          // the kernel's answer as it is
    kRefusedAtOnce,   // its first datagram becomes an error message with errno
    kEndedPartWay,    // its second datagram becomes the end of the dump with errno
    kReadFailsPartWay,  // the second read fails with errno
};

struct Meddling {
    Fault fault;
    int error;
};

struct SentRequest {
    uint16_t type;   // TCPDIAG_GETSOCK or SOCK_DIAG_BY_FAMILY
    uint8_t family;  // AF_UNSPEC for the request of both families
    bool filtered;   // carries INET_DIAG_REQ_BYTECODE
};

// A transport that passes every call to the kernel and meddles with the
// answer of each request as told: faults[i] for the request sent i-th, the
// rest passed.
struct Meddler {
    Meddling faults[2] = {};

    std::vector<SentRequest> requests;
    uint32_t sequence = 0;   // of the last request sent
    int datagrams = 0;       // of its answer read so far
    bool meddling = false;   // with the answer being read, no more than once
    int meddled = 0;         // answers meddled with
    bool kernelHadMore = false;  // the datagram last meddled with did not end the kernel's dump
};

bool hasAttribute(const unsigned char* attributes, size_t length, uint16_t type) {
    while (length >= NLA_HDRLEN) {
        nlattr attribute;
        std::memcpy(&attribute, attributes, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > length) return false;
        if (attribute.nla_type == type) return true;
        size_t step = std::min<size_t>(NLA_ALIGN(attribute.nla_len), length);
        attributes += step;
        length -= step;
    }
    return false;
}

ssize_t sendAndNote(int sock, const void* message, size_t length, void* context) {
    Meddler* meddler = static_cast<Meddler*>(context);
    nlmsghdr header;
    std::memcpy(&header, message, sizeof header);
    const unsigned char* body = static_cast<const unsigned char*>(message) + NLMSG_HDRLEN;
    const size_t requestLength = header.nlmsg_type == TCPDIAG_GETSOCK
                                     ? sizeof(inet_diag_req)
                                     : sizeof(inet_diag_req_v2);
    meddler->requests.push_back(
        {header.nlmsg_type, body[0],
         hasAttribute(body + requestLength, length - NLMSG_HDRLEN - requestLength,
                      INET_DIAG_REQ_BYTECODE)});
    meddler->sequence = header.nlmsg_seq;
    meddler->datagrams = 0;
    meddler->meddling = false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(sock, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

bool endsDump(const unsigned char* data, size_t length) {
    while (length >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) return true;
        if (header.nlmsg_len < sizeof header || NLMSG_ALIGN(header.nlmsg_len) >= length) break;
        data += NLMSG_ALIGN(header.nlmsg_len);
        length -= NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

// One message of type with a negative errno as its payload, as the kernel
// sends a refusal (NLMSG_ERROR) or the end of a dump that failed
// (NLMSG_DONE).
ssize_t putStatus(void* buffer, uint16_t type, uint32_t sequence, int error) {
    nlmsghdr header{};
    const size_t payload = type == NLMSG_ERROR ? sizeof(nlmsgerr) : sizeof(int);
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    std::memset(buffer, 0, header.nlmsg_len);
    std::memcpy(buffer, &header, sizeof header);
    const int status = -error;
    std::memcpy(static_cast<unsigned char*>(buffer) + NLMSG_HDRLEN, &status, sizeof status);
    return static_cast<ssize_t>(header.nlmsg_len);
}

ssize_t receiveAndMeddle(int sock, void* buffer, size_t length, uint32_t* sender,
                         void* context) {
    Meddler* meddler = static_cast<Meddler*>(context);
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = recvfrom(sock, buffer, length, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
    *sender = from.nl_pid;
    const size_t request = meddler->requests.size() - 1;
    if (got < 0 || request >= 2 || meddler->meddling) return got;
    const int datagram = ++meddler->datagrams;
    const Meddling& m = meddler->faults[request];
    if (m.fault == kPassed || (m.fault == kRefusedAtOnce) != (datagram == 1)) return got;
    meddler->meddling = true;
    ++meddler->meddled;
    meddler->kernelHadMore =
        !endsDump(static_cast<unsigned char*>(buffer), static_cast<size_t>(got));
    switch (m.fault) {
        case kRefusedAtOnce: return putStatus(buffer, NLMSG_ERROR, meddler->sequence, m.error);
        case kEndedPartWay: return putStatus(buffer, NLMSG_DONE, meddler->sequence, m.error);
        default: errno = m.error; return -1;
    }
}

std::string describe(const SocketRecord& r) {
    char address6[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, r.localAddr6, address6, sizeof address6);
    char address[INET_ADDRSTRLEN], remote[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r.localAddr, address, sizeof address);
    inet_ntop(AF_INET, &r.remoteAddr, remote, sizeof remote);
    return std::string(address) + ":" + std::to_string(r.localPort) + " " + remote + ":" +
           std::to_string(r.remotePort) + " state " + std::to_string(r.state) + " standing " +
           std::to_string(r.standing) + " [" + address6 + "] inode " +
           std::to_string(r.inode) + " uid " + std::to_string(r.uid) +
           (r.mptcpSubflow ? " subflow" : "");
}

std::vector<std::string> describe(const SocketList& list) {
    std::vector<std::string> rows;
    for (size_t i = 0; i < list.count; ++i) rows.push_back(describe(list.items[i]));
    return rows;
}

// Sockets of both families on ports of one free region, the families mixed
// along it so that the kernel's tables hold them mixed: IPv4 listeners,
// dual-stack IPv6 listeners (rows of 0.0.0.0), IPv6-only ones (kept to tell
// their connections), and a connection to each kind, whose accepted ends
// are rows too (the one accepted through ::ffff:127.0.0.1 in IPv4 form).
// Enough rows that the kernel answers them in several datagrams.
class SocketDumpTest : public testing::Test {
protected:
    static constexpr unsigned kWidth = 480;

    void SetUp() override {
        // Tests running beside this one may take a port of a region found
        // free a moment before: then another region.
        for (int attempt = 0; attempt < 5 && !openRegion(); ++attempt) {
            for (int fd : fds) close(fd);
            fds.clear();
        }
        ASSERT_NE(first, 0) << "no free region of " << kWidth << " ports";
        ASSERT_EQ(fds.size(), kWidth - 3) << "port " << first + fds.size() << ": "
                                          << strerror(errno);
        ASSERT_TRUE(connectAndAccept(AF_INET, "127.0.0.1", first));
        ASSERT_TRUE(connectAndAccept(AF_INET6, "::ffff:127.0.0.1", first + 1));
        ASSERT_TRUE(connectAndAccept(AF_INET6, "::1", first + 1));
        ASSERT_TRUE(connectAndAccept(AF_INET6, "::1", first + 2));
        blocks = PortBlocks{PortRange(first, first + kWidth - 1), PortRange(1, 0),
                            PortRange(1, 0)};
        // What a dump of each family gives without the filter.
        Meddler plain;
        ReadFailure failure{0, 0, nullptr};
        ASSERT_TRUE(dumpBlockSocketsThrough(transportOf(&plain), kFilterHere, blocks, &reference,
                                            &failure))
            << failure.step << ": errno " << failure.error;
        ASSERT_EQ(plain.requests.size(), 2u);
        // Every listener and the accepted end of each connection.
        ASSERT_EQ(reference.count, kWidth - 3 + 4);
    }

    // A listener on every port of a free region but its last three, the
    // families mixed; false when one of them could not be opened.
    bool openRegion() {
        first = static_cast<uint16_t>(findFreeRegion(kWidth));
        if (first == 0) return false;
        for (unsigned i = 0; i + 3 < kWidth; ++i) {
            const uint16_t port = static_cast<uint16_t>(first + i);
            int fd = i % 3 == 0 ? listenOn(AF_INET, "127.0.0.1", false, port)
                     : i % 3 == 1 ? listenOn(AF_INET6, "::", false, port)
                                  : listenOn(AF_INET6, "::1", true, port);
            if (fd < 0) return false;
        }
        return true;
    }

    void TearDown() override {
        for (int fd : fds) close(fd);
        freeSockets(&reference);
    }

    DiagTransport transportOf(Meddler* meddler) {
        return DiagTransport{sendAndNote, receiveAndMeddle, meddler};
    }

    int listenOn(int family, const char* address, bool v6only, uint16_t port) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return -1;
        fds.push_back(fd);
        sockaddr_storage a{};
        socklen_t length = fillAddress(family, address, port, &a);
        int flag = v6only ? 1 : 0;
        if ((family == AF_INET6 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0) ||
            bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(fd, 8) != 0) {
            return -1;
        }
        return fd;
    }

    bool connectAndAccept(int family, const char* address, unsigned port) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return false;
        fds.push_back(fd);
        sockaddr_storage a{};
        socklen_t length = fillAddress(family, address, static_cast<uint16_t>(port), &a);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) return false;
        // The listener is the descriptor opened for port.
        int listener = fds[port - first];
        int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) return false;
        fds.push_back(accepted);
        return true;
    }

    static socklen_t fillAddress(int family, const char* address, uint16_t port,
                                 sockaddr_storage* out) {
        if (family == AF_INET) {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(out);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, address, &a->sin_addr);
            return sizeof *a;
        }
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        return sizeof *a;
    }

    uint16_t first = 0;
    PortBlocks blocks{PortRange(1, 0), PortRange(1, 0), PortRange(1, 0)};
    SocketList reference;
    std::vector<int> fds;
};

// One request, served as one walk of both families, gives the sockets and
// the order of a dump of each family, with the kernel's filter and here;
// the settling dump's request (INET_DIAG_INFO asked) too.
TEST_F(SocketDumpTest, OneWalkGivesWhatEachFamilyGives) {
    for (bool askSubflows : {false, true}) {
        SCOPED_TRACE(askSubflows ? "asked for subflows" : "plain");
        Meddler meddler;
        SocketList dumped;
        ReadFailure failure{0, 0, nullptr};
        ASSERT_TRUE(dumpBlockSocketsThrough(transportOf(&meddler), kAsTheAdapter, blocks, &dumped,
                                            &failure, askSubflows))
            << failure.step << ": errno " << failure.error;
        ASSERT_EQ(meddler.requests.size(), 1u);
        EXPECT_EQ(meddler.requests[0].type, TCPDIAG_GETSOCK);
        EXPECT_TRUE(meddler.requests[0].filtered);
        EXPECT_EQ(describe(dumped), describe(reference));
        freeSockets(&dumped);
    }
}

struct FaultCase {
    const char* name;
    Meddling meddling;
    bool refused;          // a refusal: the dump goes on a family at a time
    uint32_t failureCode;  // otherwise the failure it ends in
};

// Each answer that refuses the one walk, at once or part way, gives the
// same sockets as before through a request for each family, on a socket
// that holds none of the refused dump's leftovers; every other failure of
// the one walk fails the dump.
TEST_F(SocketDumpTest, ARefusedWalkIsAskedAgainForEachFamilyAndOtherFailuresFail) {
    const FaultCase cases[] = {
        {"message type refused", {kRefusedAtOnce, EINVAL}, true, 0},
        {"no handler of the older request", {kRefusedAtOnce, EOPNOTSUPP}, true, 0},
        {"no handler for the protocol", {kRefusedAtOnce, ENOENT}, true, 0},
        {"refused part way", {kEndedPartWay, EINVAL}, true, 0},
        {"no handler, part way", {kEndedPartWay, EOPNOTSUPP}, true, 0},
        {"out of memory", {kRefusedAtOnce, ENOMEM}, false, kNotEnoughMemory},
        {"failed part way", {kEndedPartWay, EBUSY}, false, kReadFailed},
        {"permission", {kRefusedAtOnce, EPERM}, false, kAccessDenied},
        // A failed read is no answer of the kernel's, whatever its errno.
        {"read fails with EINVAL part way", {kReadFailsPartWay, EINVAL}, false, kReadFailed},
        {"read fails with ENOBUFS part way", {kReadFailsPartWay, ENOBUFS}, false,
         kNotEnoughMemory},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        Meddler meddler;
        meddler.faults[0] = c.meddling;
        SocketList dumped;
        ReadFailure failure{0, 0, nullptr};
        bool read = dumpBlockSocketsThrough(transportOf(&meddler), kAsTheAdapter, blocks,
                                            &dumped, &failure);
        ASSERT_EQ(meddler.meddled, 1);
        // Part way, the kernel still had rows of the refused dump to send.
        if (c.meddling.fault != kRefusedAtOnce) {
            EXPECT_TRUE(meddler.kernelHadMore);
        }
        if (c.refused) {
            EXPECT_TRUE(read) << failure.step << ": errno " << failure.error;
            ASSERT_EQ(meddler.requests.size(), 3u);
            EXPECT_EQ(meddler.requests[0].type, TCPDIAG_GETSOCK);
            for (size_t i : {1, 2}) {
                EXPECT_EQ(meddler.requests[i].type, SOCK_DIAG_BY_FAMILY);
                EXPECT_EQ(meddler.requests[i].family, i == 1 ? AF_INET : AF_INET6);
                EXPECT_TRUE(meddler.requests[i].filtered);
            }
            EXPECT_EQ(describe(dumped), describe(reference));
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(failure.code, c.failureCode);
            EXPECT_EQ(failure.error, c.meddling.error);
            EXPECT_EQ(meddler.requests.size(), 1u);
        }
        freeSockets(&dumped);
    }
}

// A kernel that refuses the one walk and then the filter of the request of
// a family is asked once more, each family without the filter; the rows of
// the refused walk are gone. A refusal of the filter-only dump is its
// failure: it asks nothing else.
TEST_F(SocketDumpTest, AFilterRefusedTooIsLeftOutOnAFreshSocket) {
    Meddler meddler;
    meddler.faults[0] = {kEndedPartWay, EINVAL};
    meddler.faults[1] = {kRefusedAtOnce, EINVAL};
    SocketList dumped;
    ReadFailure failure{0, 0, nullptr};
    ASSERT_TRUE(dumpBlockSocketsThrough(transportOf(&meddler), kAsTheAdapter, blocks, &dumped,
                                        &failure))
        << failure.step << ": errno " << failure.error;
    EXPECT_EQ(meddler.meddled, 2);
    ASSERT_EQ(meddler.requests.size(), 4u);
    EXPECT_EQ(meddler.requests[1].type, SOCK_DIAG_BY_FAMILY);
    EXPECT_TRUE(meddler.requests[1].filtered);
    for (size_t i : {2, 3}) {
        EXPECT_EQ(meddler.requests[i].type, SOCK_DIAG_BY_FAMILY);
        EXPECT_EQ(meddler.requests[i].family, i == 2 ? AF_INET : AF_INET6);
        EXPECT_FALSE(meddler.requests[i].filtered);
    }
    EXPECT_EQ(describe(dumped), describe(reference));
    freeSockets(&dumped);

    Meddler filterOnly;
    filterOnly.faults[0] = {kEndedPartWay, EINVAL};
    ReadFailure refused{0, 0, nullptr};
    EXPECT_FALSE(dumpBlockSocketsThrough(transportOf(&filterOnly), kFilterInKernelOnly, blocks,
                                         &dumped, &refused));
    EXPECT_EQ(refused.error, EINVAL);
    EXPECT_EQ(filterOnly.requests.size(), 1u);
    freeSockets(&dumped);
}

}  // namespace

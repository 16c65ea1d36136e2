// The table of the blocks on this machine: sockets the test opens itself,
// IPv4 and IPv6, shared with a forked child, closed into TIME_WAIT or seen
// by another user; the kernel's port filter; a /proc that cannot be read.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "as_nobody.h"
#include "block_table_reader.h"
#include "child_process.h"
#include "linux/socket_dump_testing.h"
#include "machine_ports.h"
#include "namespaces.h"

namespace {

using namespace linux_platform;

const uint32_t kLoopback = INADDR_LOOPBACK;  // host order

// A listening socket on address:0 (address in host order); its port goes to
// *port.
int openListener(uint32_t address, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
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
    a.sin_addr.s_addr = htonl(kLoopback);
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

// An IPv6 socket on address:*port (a port the kernel picks when it is 0),
// IPV6_V6ONLY as given, listening or only bound; its port goes to *port.
int openIPv6(const char* address, bool v6only, bool listens, uint16_t* port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    int flag = v6only ? 1 : 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    socklen_t length = sizeof a;
    if (inet_pton(AF_INET6, address, &a.sin6_addr) != 1 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listens && listen(fd, 8) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin6_port);
    return fd;
}

// A port that no socket of either family uses now: one that a dual-stack
// socket on :: can take.
uint16_t unusedPort() {
    uint16_t port = 0;
    int fd = openIPv6("::", false, false, &port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

// Connects fd (an IPv6 socket, bound or not) to [::1]:port; its local port
// goes to *localPort.
bool connectIPv6(int fd, uint16_t port, uint16_t* localPort) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    socklen_t length = sizeof a;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        return false;
    }
    *localPort = ntohs(a.sin6_port);
    return true;
}

// The file name this process runs from, as the kernel's link names it: read
// relative to /proc, as valgrind leaves it (its own tool), where it would
// answer /proc/self/exe with the program it runs.
std::string ownFileName() {
    char target[4096];
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string link = std::to_string(getpid()) + "/exe";
    ssize_t length = proc < 0 ? -1 : readlinkat(proc, link.c_str(), target, sizeof target - 1);
    if (proc >= 0) close(proc);
    if (length <= 0) return "";
    std::string path(target, static_cast<size_t>(length));
    return path.substr(path.rfind('/') + 1);
}

std::vector<uint32_t> pidsOf(const TableRow& row) {
    std::vector<uint32_t> pids;
    for (const TableOwner& owner : row.owners) pids.push_back(owner.pid);
    return pids;
}

// Descriptors and a forked child of the test, released on every way out.
class BlockTableTest : public testing::Test {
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
        auto at = std::find(fds.begin(), fds.end(), fd);
        if (at == fds.end()) return;
        close(fd);
        fds.erase(at);
    }

    void stopChild() {
        if (child <= 0) return;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }

    // A child that holds the test's descriptors until it is killed.
    bool forkHolder() {
        child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        return child > 0;
    }

    std::vector<int> fds;
    pid_t child = -1;
};

TEST_F(BlockTableTest, OwnListenerIsHeldByThisProcessByName) {
    uint16_t port = 0;
    ASSERT_GE(keep(openListener(kLoopback, &port)), 0) << strerror(errno);
    TableRead table = readTable(blocksOf(port));
    ASSERT_TRUE(table.read) << table.failure.step;
    ASSERT_EQ(table.rows.size(), 1u);
    const TableRow& row = table.rows[0];
    EXPECT_EQ(row.socket.state, TCP_LISTEN);
    EXPECT_EQ(row.socket.localAddr, htonl(kLoopback));
    EXPECT_EQ(row.socket.localPort, port);
    EXPECT_EQ(row.socket.remoteAddr, 0u);
    EXPECT_EQ(row.socket.remotePort, 0u);
    EXPECT_EQ(row.socket.uid, geteuid());
    ASSERT_EQ(row.owners.size(), 1u);
    EXPECT_EQ(row.owners[0].pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(row.owners[0].name, ownFileName());
    EXPECT_NE(row.owners[0].startTime, 0u);
}

// Only the block ports come back: the listener's connection has the
// listener's port as its remote port and stays out unless its own local
// port is in a block.
TEST_F(BlockTableTest, OnlyEndpointsWhoseLocalPortIsInABlock) {
    uint16_t port = 0, clientPort = 0;
    int listener = keep(openListener(kLoopback, &port));
    ASSERT_GE(listener, 0);
    ASSERT_GE(keep(connectTo(port, &clientPort)), 0) << strerror(errno);
    ASSERT_GE(keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)), 0);

    TableRead server = readTable(blocksOf(port));
    ASSERT_TRUE(server.read);
    ASSERT_EQ(server.rows.size(), 2u);  // the listener and the accepted end
    for (const TableRow& row : server.rows) EXPECT_EQ(row.socket.localPort, port);
    // Both local ports in blocks: the client end too. A port that connect
    // picked may serve other connections of the machine as well, so the
    // client end is the row with both of its ports.
    TableRead both = readTable(blocksOf(clientPort, port));
    ASSERT_TRUE(both.read);
    EXPECT_EQ(orderFault(both.rows), "");
    std::vector<TableRow> clients;
    size_t serverRows = 0;
    for (const TableRow& row : both.rows) {
        serverRows += row.socket.localPort == port;
        if (row.socket.localPort == clientPort && row.socket.remotePort == port) {
            clients.push_back(row);
        }
    }
    EXPECT_EQ(serverRows, 2u);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].socket.state, TCP_ESTABLISHED);
    EXPECT_EQ(pidsOf(clients[0]), std::vector<uint32_t>{static_cast<uint32_t>(getpid())});
}

// The kernel itself leaves out every socket outside the blocks when asked
// with the filter, and the filter gives what a dump of every socket does
// once the blocks are picked out of it here. The kernel's refusal of the
// filter (EINVAL) would show as a failure of the filter-only dump.
TEST_F(BlockTableTest, TheKernelRunsThePortFilter) {
    uint16_t inBlock = 0, outside = 0;
    ASSERT_GE(keep(openListener(kLoopback, &inBlock)), 0);
    ASSERT_GE(keep(openListener(kLoopback, &outside)), 0);
    const PortBlocks blocks = blocksOf(inBlock);
    SocketList kernelOnly, filtered, here;
    ReadFailure failure{0, 0, nullptr};
    ASSERT_TRUE(dumpBlockSocketsThrough(kernelTransport(), kFilterInKernelOnly, blocks,
                                        &kernelOnly, &failure))
        << failure.step << ": errno " << failure.error;
    ASSERT_TRUE(dumpBlockSockets(blocks, &filtered, &failure));
    ASSERT_TRUE(dumpBlockSocketsThrough(kernelTransport(), kFilterHere, blocks, &here, &failure));
    auto ports = [](const SocketList& list) {
        std::vector<uint16_t> found;
        for (size_t i = 0; i < list.count; ++i) found.push_back(list.items[i].localPort);
        return found;
    };
    EXPECT_EQ(ports(kernelOnly), std::vector<uint16_t>{inBlock});
    EXPECT_EQ(ports(filtered), ports(here));
    freeSockets(&kernelOnly);
    freeSockets(&filtered);
    freeSockets(&here);
}

// Every process that holds a shared socket is one of its holders, the one
// that has run longest first (the pids' order does not count: see the pid
// namespace test for a younger process with the lower pid).
TEST_F(BlockTableTest, ASharedSocketHasEveryHolderTheEarliestStartedFirst) {
    uint16_t port = 0;
    int listener = keep(openListener(kLoopback, &port));
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(forkHolder());

    TableRead table = readTable(blocksOf(port));
    ASSERT_TRUE(table.read);
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(pidsOf(table.rows[0]),
              (std::vector<uint32_t>{static_cast<uint32_t>(getpid()), static_cast<uint32_t>(child)}));
    ASSERT_EQ(table.rows[0].owners.size(), 2u);
    EXPECT_LE(table.rows[0].owners[0].startTime, table.rows[0].owners[1].startTime);

    // Once the test lets go of it, the child alone holds it.
    release(listener);
    table = readTable(blocksOf(port));
    ASSERT_TRUE(table.read);
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(pidsOf(table.rows[0]), std::vector<uint32_t>{static_cast<uint32_t>(child)});
}

TEST_F(BlockTableTest, TimeWaitEndHasNoOwnerAndIsNotHandedOut) {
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

    // Other connections of the machine may have the same local port: the
    // client end is the one with both of its ports.
    auto ends = [clientPort, port](const std::vector<TableRow>& rows) {
        std::vector<TableRow> found;
        for (const TableRow& row : rows) {
            if (row.socket.localPort == clientPort && row.socket.remotePort == port) {
                found.push_back(row);
            }
        }
        return found;
    };
    TableRead table;
    for (int attempt = 0; attempt < 200; ++attempt) {
        table = readTable(blocksOf(clientPort));
        std::vector<TableRow> unheld = ends(table.unheld);
        if (unheld.size() == 1 && unheld[0].socket.state == TCP_TIME_WAIT) break;
        usleep(10 * 1000);  // loopback finishes the close in the kernel's own time
    }
    ASSERT_TRUE(table.read);
    EXPECT_TRUE(ends(table.rows).empty());
    std::vector<TableRow> unheld = ends(table.unheld);
    ASSERT_EQ(unheld.size(), 1u);
    EXPECT_EQ(unheld[0].socket.state, TCP_TIME_WAIT);
    EXPECT_EQ(unheld[0].socket.inode, 0u);
}

// The owners a child switched to nobody sees for the port, without its copy
// of the test's descriptors: "pid:name" each, "-" for none; "!" when the
// child could not tell.
std::string ownersSeenByNobody(uint16_t port) {
    return inChild([port]() -> std::string {
        if (!becomeNobody()) return "!";
        TableRead table = readTable(blocksOf(port));
        if (!table.read || table.rows.size() != 1) return "!";
        std::string seen;
        for (const TableOwner& owner : table.rows[0].owners) {
            seen += std::to_string(owner.pid) + ":" + owner.name + " ";
        }
        return seen.empty() ? "-" : seen;
    });
}

// Another user's socket: its holder cannot be seen, so it is held by an
// owner that cannot be named (never by no one), IPv4 and dual-stack alike.
TEST_F(BlockTableTest, AnotherUsersSocketIsHeldByAnUnknownOwnerNeverByNoOne) {
    std::string whyNot = whyNotAsNobody();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    uint16_t ipv4 = 0, dualStack = 0;
    ASSERT_GE(keep(openListener(kLoopback, &ipv4)), 0);
    ASSERT_GE(keep(openIPv6("::", false, true, &dualStack)), 0) << strerror(errno);
    // The child closes its copies: the descriptors are close-on-exec, not
    // on fork, so it closes them itself before it reads.
    for (uint16_t port : {ipv4, dualStack}) {
        std::string seen = inChild([this, port]() -> std::string {
            for (int fd : fds) close(fd);
            return ownersSeenByNobody(port);
        });
        EXPECT_EQ(seen, "0: ") << "port " << port;
    }
}

TEST_F(BlockTableTest, RowsComeSortedAcrossAddresses) {
    // Listeners on two loopback addresses, opened in the reverse of table order.
    uint16_t high = 0, low = 0;
    ASSERT_GE(keep(openListener(0x7F000002, &high)), 0);
    ASSERT_GE(keep(openListener(kLoopback, &low)), 0);
    TableRead table = readTable(blocksOf(high, low));
    ASSERT_TRUE(table.read);
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(orderFault(table.rows), "");
    EXPECT_EQ(table.rows[0].socket.localAddr, htonl(kLoopback));
    EXPECT_EQ(table.rows[1].socket.localAddr, htonl(0x7F000002));
}

struct IPv6RowCase {
    const char* what;
    uint16_t port;
    uint32_t localAddr;                              // host order
    std::vector<std::pair<uint8_t, uint16_t>> rows;  // state and remote port of each row there
    bool held;                                       // the kernel refuses 0.0.0.0 of the port
};

TEST_F(BlockTableTest, IPv6SocketsHoldingIPv4PortsShowAsIPv4RowsAndNoOthers) {
    const bool kListens = true, kDualStack = false, kV6Only = true;
    uint16_t dualStack = unusedPort(), v6only = unusedPort(), loopback6 = unusedPort(),
             bound = unusedPort(), boundV6only = unusedPort(), mapped = unusedPort(), client = 0;
    int listener = keep(openIPv6("::", kDualStack, kListens, &dualStack));
    ASSERT_GE(listener, 0) << strerror(errno);
    ASSERT_GE(keep(openIPv6("::", kV6Only, kListens, &v6only)), 0) << strerror(errno);
    ASSERT_GE(keep(openIPv6("::1", kDualStack, kListens, &loopback6)), 0) << strerror(errno);
    ASSERT_GE(keep(openIPv6("::", kDualStack, !kListens, &bound)), 0) << strerror(errno);
    ASSERT_GE(keep(openIPv6("::", kV6Only, !kListens, &boundV6only)), 0) << strerror(errno);
    ASSERT_GE(keep(openIPv6("::ffff:127.0.0.1", kDualStack, kListens, &mapped)), 0)
        << strerror(errno);
    // An IPv4 client of the dual-stack listener: the accepted end is
    // ::ffff:127.0.0.1 in the kernel's IPv6 table.
    ASSERT_GE(keep(connectTo(dualStack, &client)), 0);
    ASSERT_GE(keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)), 0);

    // A socket bound and no more is in the kernel's dump from Linux 6.8 on;
    // before, it holds its port without a row, and the bind probe finds it.
    std::vector<std::pair<uint8_t, uint16_t>> boundRows;
    if (kernelDumpsBoundSockets()) boundRows = {{TCP_CLOSE, 0}};
    const IPv6RowCase cases[] = {
        {"dual-stack listener on :: as 0.0.0.0", dualStack, 0, {{TCP_LISTEN, 0}}, true},
        {"its accepted IPv4 connection as 127.0.0.1", dualStack, kLoopback,
         {{TCP_ESTABLISHED, client}}, true},
        {"IPv6-only listener", v6only, 0, {}, false},
        {"listener on ::1", loopback6, 0, {}, false},
        {"dual-stack socket bound, not listening", bound, 0, boundRows, true},
        {"IPv6-only socket bound, not listening", boundV6only, 0, {}, false},
        {"listener on ::ffff:127.0.0.1", mapped, kLoopback, {{TCP_LISTEN, 0}}, true},
    };
    for (const IPv6RowCase& c : cases) {
        TableRead table = readTable(blocksOf(c.port));
        ASSERT_TRUE(table.read) << c.what;
        std::vector<TableRow> found = rowsAt(table.rows, c.localAddr, c.port);
        // Every row on the port is one of those expected (no IPv6 address
        // turned into an IPv4 one), and each of them is there.
        size_t elsewhere = c.port == dualStack ? 1 : 0;  // the other of the dual-stack port's rows
        EXPECT_EQ(table.rows.size(), c.rows.size() + elsewhere) << c.what;
        ASSERT_EQ(found.size(), c.rows.size()) << c.what << ", port " << c.port;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].socket.state, c.rows[i].first) << c.what;
            EXPECT_EQ(found[i].socket.remoteAddr, c.rows[i].second ? htonl(kLoopback) : 0u)
                << c.what;
            EXPECT_EQ(found[i].socket.remotePort, c.rows[i].second) << c.what;
            EXPECT_EQ(pidsOf(found[i]), std::vector<uint32_t>{static_cast<uint32_t>(getpid())})
                << c.what;
        }
        // The kernel agrees: a port with a row here is one an IPv4 listener
        // cannot have.
        EXPECT_EQ(ipv4PortHeld(c.port), c.held) << c.what << ", port " << c.port;
    }
}

// IPv6 connections carry no V6ONLY flag in the dump. One that was not
// accepted from an IPv6-only listener holds its port against an IPv4 bind
// of 0.0.0.0, whatever its address, and is a row on 0.0.0.0 of that port;
// one accepted from an IPv6-only listener is IPv6-only like it. The kernel
// judges each port.
TEST_F(BlockTableTest, IPv6ConnectionsHoldTheirIPv4PortUnlessIPv6Only) {
    const bool kListens = true, kDualStack = false;
    uint16_t v6onlyServer = 0, draining = unusedPort();
    uint16_t plainClient = 0, boundClient = unusedPort(), drainingClient = 0, acceptedPort = 0;
    // A listener on ::1 is IPv6-only by the kernel's rule, V6ONLY off or not.
    int v6onlyListener = keep(openIPv6("::1", kDualStack, kListens, &v6onlyServer));
    ASSERT_GE(v6onlyListener, 0) << strerror(errno);
    ASSERT_TRUE(connectIPv6(keep(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)), v6onlyServer,
                            &plainClient));
    ASSERT_GE(keep(accept4(v6onlyListener, nullptr, nullptr, SOCK_CLOEXEC)), 0);
    // Bound to [::]:P as a dual-stack socket, then connected.
    ASSERT_TRUE(connectIPv6(keep(openIPv6("::", kDualStack, !kListens, &boundClient)),
                            v6onlyServer, &acceptedPort));
    ASSERT_GE(keep(accept4(v6onlyListener, nullptr, nullptr, SOCK_CLOEXEC)), 0);
    // A dual-stack server that stopped listening while it serves a client.
    int drainingListener = openIPv6("::", kDualStack, kListens, &draining);
    ASSERT_GE(drainingListener, 0) << strerror(errno);
    ASSERT_TRUE(connectIPv6(keep(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)), draining,
                            &drainingClient));
    int served = keep(accept4(drainingListener, nullptr, nullptr, SOCK_CLOEXEC));
    close(drainingListener);
    ASSERT_GE(served, 0);

    const struct {
        const char* what;
        uint16_t port;
        size_t rows;  // rows on 0.0.0.0 of that port, each the test's
    } cases[] = {
        {"a client that never bound, on ::1", plainClient, 1},
        {"a client bound to [::]:P before it connected", boundClient, 1},
        {"a draining dual-stack server's connection", draining, 1},
        {"connections accepted from an IPv6-only listener on ::1", v6onlyServer, 0},
    };
    // Other work on the machine may hold connections on the same ephemeral
    // ports to other peers: only rows whose peer is one of this test's count.
    const uint16_t peers[] = {v6onlyServer, draining, plainClient, acceptedPort, drainingClient};
    for (const auto& c : cases) {
        TableRead table = readTable(blocksOf(c.port));
        ASSERT_TRUE(table.read) << c.what;
        std::vector<TableRow> found;
        for (const TableRow& row : rowsAt(table.rows, 0, c.port)) {
            for (uint16_t peer : peers) {
                if (row.socket.remotePort == peer) {
                    found.push_back(row);
                    break;
                }
            }
        }
        ASSERT_EQ(found.size(), c.rows) << c.what << ", port " << c.port;
        for (const TableRow& row : found) {
            EXPECT_EQ(row.socket.state, TCP_ESTABLISHED) << c.what;
            EXPECT_EQ(pidsOf(row), std::vector<uint32_t>{static_cast<uint32_t>(getpid())})
                << c.what;
        }
        EXPECT_EQ(ipv4PortHeld(c.port), c.rows != 0) << c.what << ", port " << c.port;
    }
}

// An MPTCP connection over loopback: a listener on a port of the kernel's
// choosing, a client connected to it and the end the listener served, one
// byte through. Empty when done, else why not ("skip: " when this kernel
// has no MPTCP).
struct MptcpConnection {
    int listener = -1;
    int client = -1;
    int served = -1;
    uint16_t port = 0;
};

std::string openMptcpConnection(MptcpConnection* connection) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (listener < 0) return std::string("skip: no MPTCP in this kernel: ") + strerror(errno);
    connection->listener = listener;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t length = sizeof a;
    int on = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        return std::string("no MPTCP listener: ") + strerror(errno);
    }
    connection->port = ntohs(a.sin_port);
    connection->client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    char byte = 'x';
    if (connection->client < 0 ||
        connect(connection->client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (connection->served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 ||
        write(connection->served, &byte, 1) != 1 || read(connection->client, &byte, 1) != 1) {
        return std::string("no MPTCP connection: ") + strerror(errno);
    }
    return "";
}

// An MPTCP connection's subflows are TCP sockets of their own in the dump,
// all with the inode of the one socket the program holds: every subflow row
// has the program as its holder. A second subflow is made by the path
// manager from 127.0.0.2, in a network namespace of the test's own.
TEST_F(BlockTableTest, EverySubflowOfAnMptcpConnectionHasItsHolder) {
    std::string failed = inChild([]() -> std::string {
        std::string whyNot = enterOwnNetwork();
        if (!whyNot.empty()) return "skip: " + whyNot;
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
        if (probe < 0) return std::string("skip: no MPTCP in this kernel: ") + strerror(errno);
        close(probe);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ip", "mptcp", "limits", "set", "subflow", "2",
                                       "add_addr_accepted", "2"},
              std::vector<std::string>{"ip", "mptcp", "endpoint", "add", "127.0.0.2", "dev", "lo",
                                       "subflow"}}) {
            Outcome ran = runToEnd(command, {}, 10000);
            if (ran.exitStatus != 0) return "skip: cannot set up MPTCP subflows: " + ran.err;
        }
        MptcpConnection connection;
        std::string why = openMptcpConnection(&connection);
        if (!why.empty()) return why;
        const uint16_t port = connection.port;
        // The second subflow comes a moment after the connection.
        TableRead table;
        size_t subflows = 0;
        for (int wait = 0; wait < 100 && subflows < 2; ++wait) {
            usleep(20 * 1000);
            table = readTable(blocksOf(port));
            if (!table.read) return "the table is not read";
            subflows = 0;
            for (const TableRow& row : table.rows) subflows += row.socket.state == TCP_ESTABLISHED;
        }
        if (subflows < 2) return "skip: the path manager opened no second subflow";
        std::string wrong;
        for (const TableRow& row : table.rows) {
            if (pidsOf(row) != std::vector<uint32_t>{static_cast<uint32_t>(getpid())}) {
                wrong += " a row of state " + std::to_string(row.socket.state) + " has " +
                         std::to_string(row.owners.size()) + " holders;";
            }
        }
        return wrong;
    });
    if (failed.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failed.substr(6);
    EXPECT_EQ(failed, "");
}

// After a program closed an MPTCP connection whose peer keeps its end, the
// subflow keeps the inode of the socket the program closed, and no process
// holds it: like any endpoint no process holds, it is passed over, and the
// kernel lets a server bind the port. While the program holds it, a run
// that cannot see the program (as nobody) has it held by an unknown owner.
// In a network namespace of the test's own.
TEST_F(BlockTableTest, AnMptcpSubflowOfAClosedConnectionHasNoHolder) {
    std::string failed = inChild([]() -> std::string {
        std::string whyNot = enterOwnNetwork();
        if (!whyNot.empty()) return "skip: " + whyNot;
        MptcpConnection connection;
        std::string why = openMptcpConnection(&connection);
        if (!why.empty()) return why;
        const uint16_t port = connection.port;
        const int listener = connection.listener, served = connection.served,
                  client = connection.client;
        const uint32_t self = static_cast<uint32_t>(getpid());
        std::string said;
        TableRead held = readTable(blocksOf(port));
        if (!held.read || held.rows.size() != 2) return "the listener and the served end are not rows";
        for (const TableRow& row : held.rows) {
            if (pidsOf(row) != std::vector<uint32_t>{self}) said += " a row not held by the test;";
        }
        if (whyNotAsNobody().empty()) {
            std::string seen = inChild([port, listener, served, client]() -> std::string {
                close(listener);
                close(served);
                close(client);
                if (!becomeNobody()) return "!";
                TableRead table = readTable(blocksOf(port));
                std::string pids;
                for (const TableRow& row : table.rows) {
                    for (const TableOwner& owner : row.owners) pids += std::to_string(owner.pid) + " ";
                }
                return pids;
            });
            if (seen != "0 0 ") said += " as nobody the rows are held by '" + seen + "';";
        }
        close(served);
        close(listener);
        usleep(100 * 1000);
        TableRead closed = readTable(blocksOf(port));
        if (!closed.read) return said + " the table after the close is not read";
        if (!closed.rows.empty()) said += " a row after the close is held;";
        if (closed.unheld.empty()) said += " no subflow left to pass over (the test shows nothing);";
        if (ipv4PortHeld(port)) said += " the kernel holds the port;";
        close(client);
        return said;
    });
    if (failed.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failed.substr(6);
    EXPECT_EQ(failed, "");
}

// With nothing in the blocks the run ends after the dump: /proc, here an
// empty tmpfs in a mount namespace of the test's own, is never opened. With
// a socket in a block, that /proc, which does not show this process, is a
// failed read (31), never a socket without a holder.
TEST_F(BlockTableTest, NothingInTheBlocksNeedsNoProcAndAProcWithoutUsFails) {
    std::string failed = inChild([]() -> std::string {
        if (geteuid() != 0) return "skip: needs root for a mount namespace";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            return std::string("skip: cannot put a tmpfs on /proc: ") + strerror(errno);
        }
        uint16_t held = 0, free = unusedPort();
        int listener = openListener(kLoopback, &held);
        if (listener < 0 || free == 0) return "no listener";
        TableRead empty = readTable(blocksOf(free));
        TableRead occupied = readTable(blocksOf(held));
        close(listener);
        if (!empty.read) return std::string("nothing in the blocks failed: ") + empty.failure.step;
        if (!empty.rows.empty()) return "rows in an empty block";
        if (occupied.read) return "a /proc without this process was read";
        if (occupied.failure.code != kReadFailed) {
            return "failed with " + std::to_string(occupied.failure.code);
        }
        return "";
    });
    if (failed.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failed.substr(6);
    EXPECT_EQ(failed, "");
}

}  // namespace

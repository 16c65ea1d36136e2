// GetTcpTable2 on this machine: sockets the test opens itself, IPv4 and
// IPv6, shared with a forked child, closed into TIME_WAIT or seen by another
// user.

#include "linux/parsers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "namespaces.h"
#include "row_order.h"

namespace {

using namespace linux_platform;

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

std::vector<MIB_TCPROW2> rowsAt(const std::vector<MIB_TCPROW2>& rows, uint32_t address,
                                uint16_t port) {
    std::vector<MIB_TCPROW2> found;
    for (const MIB_TCPROW2& r : rows) {
        if (r.dwLocalAddr == address && r.dwLocalPort == htons(port)) found.push_back(r);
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

    // Reads the table in a child switched to nobody, without its copy of
    // listener, and gives the owner it sees for address:port (1 when that
    // row is missing or the child failed).
    DWORD ownerSeenByNobody(int listener, uint32_t address, uint16_t port) {
        int answer[2];
        if (pipe2(answer, O_CLOEXEC) != 0) return 1;
        keep(answer[0]);
        keep(answer[1]);
        child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            close(listener);
            DWORD owner = 1;
            const gid_t nogroup = 65534;
            if (setgroups(0, nullptr) == 0 && setresgid(nogroup, nogroup, nogroup) == 0 &&
                setresuid(65534, 65534, 65534) == 0) {
                std::vector<MIB_TCPROW2> rows;
                if (readTable(&rows) == NO_ERROR) {
                    std::vector<MIB_TCPROW2> found = rowsAt(rows, address, port);
                    if (found.size() == 1) owner = found[0].dwOwningPid;
                }
            }
            _exit(write(answer[1], &owner, sizeof owner) == sizeof owner ? 0 : 1);
        }
        release(answer[1]);
        DWORD owner = 1;
        if (read(answer[0], &owner, sizeof owner) != static_cast<ssize_t>(sizeof owner)) return 1;
        return owner;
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

// The process that has run longest, as the socket's creator would be; the
// pids' order does not count (see the pid namespace test for a younger
// process with the lower pid).
TEST_F(MachineTableTest, SharedSocketBelongsToTheProcessThatHasRunLongest) {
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
    EXPECT_EQ(shared[0].dwOwningPid, static_cast<DWORD>(getpid()));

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
    EXPECT_EQ(ownerSeenByNobody(listener, kLoopback, port), kUnknownOwnerPid);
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

// A caller stopped between its two queries (Ctrl-Z, a debugger) while
// sockets open: the second query of the size reported gets the table as it
// was at the first, however long the pause, and never fails for the growth.
// In a network namespace of its own, whose table the test alone changes.
TEST_F(MachineTableTest, TheSecondQueryAfterAPauseGetsTheFirstPicture) {
    std::string failed = inChild([]() -> std::string {
        std::string whyNot = enterOwnNetwork();
        if (!whyNot.empty()) return "skip: " + whyNot;
        // A namespace's table starts empty: a first query with room for one
        // row is answered, and the second of the same size is answered alike.
        std::vector<DWORD> oneRow(sizeof(MIB_TCPTABLE2) / sizeof(DWORD));
        auto* small = reinterpret_cast<MIB_TCPTABLE2*>(oneRow.data());
        ULONG size = sizeof(MIB_TCPTABLE2);
        if (GetTcpTable2(small, &size, TRUE) != NO_ERROR) return "the empty table is not read";
        usleep(400 * 1000);
        std::vector<uint16_t> between(4);
        std::vector<int> betweenFds;
        for (uint16_t& p : between) betweenFds.push_back(openListener(kLoopback, &p));
        ULONG answer = GetTcpTable2(small, &size, TRUE);
        if (answer != NO_ERROR) return "after an answered first query: " + std::to_string(answer);
        if (small->dwNumEntries != 0) return "a listener opened in the pause is in the table";
        for (int fd : betweenFds) close(fd);

        uint16_t port = 0;
        if (openListener(kLoopback, &port) < 0) return "no listener";
        size = 0;
        if (GetTcpTable2(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER) return "no size";
        const size_t capacity = (size - sizeof(DWORD)) / sizeof(MIB_TCPROW2);
        usleep(400 * 1000);
        std::vector<uint16_t> later(capacity + 4);
        for (uint16_t& p : later) {
            if (openListener(kLoopback, &p) < 0) return "cannot open the later listeners";
        }
        std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
        auto* table = reinterpret_cast<MIB_TCPTABLE2*>(buffer.data());
        answer = GetTcpTable2(table, &size, TRUE);
        if (answer != NO_ERROR) return "the second query answered " + std::to_string(answer);
        std::vector<MIB_TCPROW2> rows(table->table, table->table + table->dwNumEntries);
        if (rowsWithLocalPort(rows, port).size() != 1) return "the first listener is missing";
        for (uint16_t p : later) {
            if (!rowsWithLocalPort(rows, p).empty()) return "a later listener is in the table";
        }
        return "";
    });
    if (failed.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failed.substr(6);
    EXPECT_EQ(failed, "");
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

// ---- IPv6 sockets that hold IPv4 ports ----------------------------------------

// An IPv6 socket on address:*port (a port the kernel picks when it is 0),
// IPV6_V6ONLY as given, listening or only bound; its port, in host order,
// goes to *port.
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
// socket on :: can take. A port the kernel picks for an IPv6-only socket,
// or for a socket on ::1, may be an IPv4 socket's too.
uint16_t unusedPort() {
    uint16_t port = 0;
    int fd = openIPv6("::", false, false, &port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

// The kernel's own answer to whether an IPv4 port is taken: a listener on
// 0.0.0.0:port with SO_REUSEADDR cannot be opened.
bool ipv4PortHeld(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool opened = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    return !opened;
}

size_t rowsWithPort(const std::vector<MIB_TCPROW2>& rows, uint16_t port) {
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [port](const MIB_TCPROW2& r) {
        return r.dwLocalPort == htons(port);
    }));
}

struct IPv6RowCase {
    const char* what;
    uint16_t port;
    uint32_t localAddr;                        // the row's address, when there is one
    std::vector<std::pair<DWORD, uint16_t>> rows;  // state and remote port of each row there
};

TEST_F(MachineTableTest, IPv6SocketsHoldingIPv4PortsShowAsIPv4RowsAndNoOthers) {
    const bool kListens = true, kDualStack = false, kV6Only = true;
    // Each socket on a port of its own that nothing else uses, so that every
    // row on it is one of the test's.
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
    uint16_t ipv4 = 0;
    ASSERT_GE(keep(openListener(kLoopback, &ipv4)), 0);
    // An IPv4 client of the dual-stack listener: the accepted end is
    // ::ffff:127.0.0.1 in the kernel's IPv6 table.
    ASSERT_GE(keep(connectTo(dualStack, &client)), 0);
    ASSERT_GE(keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)), 0);

    std::vector<MIB_TCPROW2> rows;
    ASSERT_EQ(readTable(&rows), NO_ERROR);
    const DWORD kListen = MIB_TCP_STATE_LISTEN, kEstab = MIB_TCP_STATE_ESTAB;
    const IPv6RowCase cases[] = {
        {"dual-stack listener on :: as 0.0.0.0", dualStack, 0, {{kListen, 0}}},
        {"its accepted IPv4 connection as 127.0.0.1", dualStack, kLoopback, {{kEstab, client}}},
        {"IPv6-only listener", v6only, 0, {}},
        {"listener on ::1", loopback6, 0, {}},
        {"dual-stack socket bound, not listening", bound, 0, {{MIB_TCP_STATE_CLOSED, 0}}},
        {"IPv6-only socket bound, not listening", boundV6only, 0, {}},
        {"listener on ::ffff:127.0.0.1", mapped, kLoopback, {{kListen, 0}}},
    };
    for (const IPv6RowCase& c : cases) {
        std::vector<MIB_TCPROW2> found = rowsAt(rows, c.localAddr, c.port);
        // Every row on the port is one of those expected (no IPv6 address
        // turned into an IPv4 one), and each of them is there.
        size_t elsewhere = c.port == dualStack ? 1 : 0;  // the other of the dual-stack port's rows
        EXPECT_EQ(rowsWithPort(rows, c.port), c.rows.size() + elsewhere) << c.what;
        ASSERT_EQ(found.size(), c.rows.size()) << c.what << ", port " << c.port;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].dwState, c.rows[i].first) << c.what;
            EXPECT_EQ(found[i].dwRemoteAddr, c.rows[i].second ? kLoopback : 0u) << c.what;
            EXPECT_EQ(found[i].dwRemotePort, static_cast<DWORD>(htons(c.rows[i].second))) << c.what;
            EXPECT_EQ(found[i].dwOwningPid, static_cast<DWORD>(getpid())) << c.what;
        }
        // The kernel agrees: a port with a row here is one an IPv4 listener
        // cannot have.
        EXPECT_EQ(ipv4PortHeld(c.port), !c.rows.empty()) << c.what << ", port " << c.port;
    }

    // One order over both families: 0.0.0.0 rows before 127.0.0.1 rows.
    EXPECT_EQ(orderFault(rows.data(), rows.size()), "");
    size_t wildcardAt = rows.size(), loopbackAt = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].dwLocalAddr == 0 && rows[i].dwLocalPort == htons(dualStack)) wildcardAt = i;
        if (rows[i].dwLocalAddr == kLoopback && rows[i].dwLocalPort == htons(ipv4)) loopbackAt = i;
    }
    ASSERT_LT(wildcardAt, rows.size());
    ASSERT_LT(loopbackAt, rows.size());
    EXPECT_LT(wildcardAt, loopbackAt);
}

// Connects fd (an IPv6 socket, bound or not) to [::1]:port; its local port
// goes to *localPort. False when that fails.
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

// IPv6 connections carry no V6ONLY flag in the dump. One that was not
// accepted from an IPv6-only listener holds its port against an IPv4 bind
// of 0.0.0.0, whatever its address, and is a row on 0.0.0.0 of that port;
// one accepted from an IPv6-only listener is IPv6-only like it. The kernel
// judges each port.
TEST_F(MachineTableTest, IPv6ConnectionsHoldTheirIPv4PortUnlessIPv6Only) {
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

    std::vector<MIB_TCPROW2> rows;
    ASSERT_EQ(readTable(&rows), NO_ERROR);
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
    for (const auto& c : cases) {
        std::vector<MIB_TCPROW2> found = rowsAt(rows, 0, c.port);
        ASSERT_EQ(found.size(), c.rows) << c.what << ", port " << c.port;
        for (const MIB_TCPROW2& row : found) {
            EXPECT_EQ(row.dwState, static_cast<DWORD>(MIB_TCP_STATE_ESTAB)) << c.what;
            EXPECT_EQ(row.dwOwningPid, static_cast<DWORD>(getpid())) << c.what;
        }
        EXPECT_EQ(ipv4PortHeld(c.port), c.rows != 0) << c.what << ", port " << c.port;
    }
    EXPECT_EQ(orderFault(rows.data(), rows.size()), "");
}

// An MPTCP connection's subflows are TCP sockets of their own in the dump,
// all with the inode of the one socket the program holds: every subflow row
// has the program as its owner. A second subflow is made by the path
// manager from 127.0.0.2, in a network namespace of the test's own.
TEST_F(MachineTableTest, EverySubflowOfAnMptcpConnectionHasItsOwner) {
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
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        socklen_t length = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return std::string("no MPTCP listener: ") + strerror(errno);
        }
        const uint16_t port = ntohs(a.sin_port);
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
        int served = -1;
        char byte = 'x';
        if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0 ||
            write(served, &byte, 1) != 1 || read(client, &byte, 1) != 1) {
            return std::string("no MPTCP connection: ") + strerror(errno);
        }
        // The second subflow comes a moment after the connection.
        std::vector<MIB_TCPROW2> rows, subflows;
        for (int wait = 0; wait < 100 && subflows.size() < 2; ++wait) {
            usleep(20 * 1000);
            if (readTable(&rows) != NO_ERROR) return "the table is not read";
            subflows.clear();
            for (const MIB_TCPROW2& row : rows) {
                if (row.dwLocalPort == htons(port) && row.dwState == MIB_TCP_STATE_ESTAB) {
                    subflows.push_back(row);
                }
            }
        }
        if (subflows.size() < 2) return "skip: the path manager opened no second subflow";
        std::string wrong;
        for (const MIB_TCPROW2& row : rows) {
            bool ours = row.dwLocalPort == htons(port) || row.dwRemotePort == htons(port);
            if (ours && row.dwOwningPid != static_cast<DWORD>(getpid())) {
                wrong += " a row of local port " + std::to_string(ntohs(static_cast<uint16_t>(row.dwLocalPort))) +
                         " has owner " + std::to_string(row.dwOwningPid) + ";";
            }
        }
        return wrong;
    });
    if (failed.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failed.substr(6);
    EXPECT_EQ(failed, "");
}

TEST_F(MachineTableTest, DualStackListenerOfAnotherUserIsUnknownNeverNoOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a socket that nobody cannot see";
    uint16_t port = 0;
    int listener = keep(openIPv6("::", false, true, &port));  // dual-stack
    ASSERT_GE(listener, 0) << strerror(errno);
    // Nobody's walk of /proc cannot find it, so the second dump, which must
    // see IPv6 sockets too, decides whether it is still open.
    EXPECT_EQ(ownerSeenByNobody(listener, 0, port), kUnknownOwnerPid);
}

}  // namespace

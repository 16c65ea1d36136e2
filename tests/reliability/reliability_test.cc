// The Linux adapter and the built binary on this machine, under the conditions
// a busy server brings: owners that end while they are looked for,
// processes that come and go while /proc is walked, a table of 100,000
// endpoints, the longest executable names and command lines, and every exit
// path of the binary.
//
// Runs of the binary can be wrapped in another program through the
// environment, e.g. PORTCHECK_TEST_RUNNER="valgrind -q --error-exitcode=99";
// the wrapper must stay silent on a clean run.

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../linux/block_table_reader.h"
#include "child_process.h"
#include "holder_process.h"
#include "linux/diag_datagram.h"
#include "linux/process_names.h"
#include "linux/procfs.h"
#include "machine_ports.h"
#include "platform.h"
#include "program_under_test.h"

namespace {

// The listener on port among rows; nullptr when there is none.
const TableRow* findListener(const TableRead& table, uint16_t port) {
    for (const TableRow& row : table.rows) {
        if (row.socket.localPort == port && row.socket.state == TCP_LISTEN) return &row;
    }
    return nullptr;
}

// The file name a program started straight from the build tree runs under.
std::string fileNameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The built portcheck with args, behind the runner named in the environment.
Outcome runPortcheck(const std::vector<std::string>& args) {
    std::vector<std::string> line;
    if (const char* runner = std::getenv("PORTCHECK_TEST_RUNNER")) {
        std::istringstream words(runner);
        for (std::string word; words >> word;) line.push_back(word);
    }
    line.push_back(portcheckBinary());
    line.insert(line.end(), args.begin(), args.end());
    return runToEnd(line, {}, 120000);
}

std::string listenAt(unsigned port) {
    return "listen:127.0.0.1:" + std::to_string(port);
}

std::string blockedLine(uint16_t port, const std::string& name) {
    return "Port " + std::to_string(port) + " blocked by application '" + name +
           "'. Cannot install.\n";
}

std::string number(unsigned value) {
    return std::to_string(value);
}

// ---- the binary's exit paths --------------------------------------------

struct ExitCase {
    const char* what;
    std::vector<std::string> args;
    int status;  // as the shell sees it: -1 and 65535 arrive as 255
    std::string out;
};

TEST(RealBinaryTest, EveryExitPathAnswersAndEndsCleanly) {
    ProgramFolder folder;
    HolderProcess holder;
    uint16_t base = static_cast<uint16_t>(findFreeRegion(40));
    ASSERT_NE(base, 0);
    const uint16_t held = base + 10;
    ASSERT_TRUE(holder.start(folder.copyOf(HOLDER_BINARY, "foreign-holder"), {listenAt(held)}))
        << "exit status " << holder.exitStatus;

    const std::string usage = std::string("Usage: ") + portcheckBinary() +
                              " zel+Port httpPort httpsPort numberOfInstances allowedProgram1 "
                              "allowedProgram2 ...\n\n\t the allowedProgram is the file name of "
                              "the exe, e.g. kq_plom.exe\n ";
    const std::string b = number(base);
    const ExitCase cases[] = {
        {"no arguments", {}, 255, usage},
        {"four numbers and no program", {b, number(base + 10), number(base + 20), "1"}, 255,
         usage},
        {"zel+ overlaps HTTP", {b, b, number(base + 20), "1", "x"}, 1, ""},
        {"zel+ overlaps HTTPS", {b, number(base + 20), b, "1", "x"}, 2, ""},
        {"HTTP overlaps HTTPS", {b, number(base + 20), number(base + 20), "1", "x"}, 3, ""},
        {"nothing in any block", {b, number(base + 20), number(base + 30), "2", "x"}, 0,
         "Result: 0\n"},
        {"the holder is allowed", {b, number(held), number(base + 20), "2", "x",
         "foreign-holder"}, 0, "Result: 0\n"},
        {"held in the zel+ block", {number(held), number(base + 20), number(base + 30), "1", "x"},
         10, blockedLine(held, "foreign-holder") + "Result: 10\n"},
        {"held in the HTTP block", {b, number(held), number(base + 20), "1", "x"}, 20,
         blockedLine(held, "foreign-holder") + "Result: 20\n"},
        {"held in the HTTPS block", {b, number(base + 20), number(held), "1", "x"}, 30,
         blockedLine(held, "foreign-holder") + "Result: 30\n"},
    };
    for (const ExitCase& c : cases) {
        Outcome run = runPortcheck(c.args);
        EXPECT_EQ(run.exitStatus, c.status) << c.what;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
    }
}

// ---- owners that come and go -------------------------------------------

// The walk names each holder as it finds it, through the /proc/<pid>/fd
// folder it found the socket in: a holder that ends before it is named has
// no name there, whatever process is given its pid next, and its port is
// refused as <unknown>, never passed.
TEST(VanishingOwnerTest, AnOwnerIsNamedWhileItRunsAndNeverAfterItEnded) {
    HolderProcess holder;
    ASSERT_TRUE(holder.start(HOLDER_BINARY, {listenAt(0)}));
    const pid_t pid = holder.pid();
    const uint16_t port = static_cast<uint16_t>(holder.ports.at(0));

    TableRead before = readTable(blocksOf(port));
    ASSERT_TRUE(before.read);
    const TableRow* row = findListener(before, port);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->owners.size(), 1u);
    EXPECT_EQ(row->owners[0].pid, static_cast<uint32_t>(pid));
    EXPECT_EQ(row->owners[0].name, fileNameOf(HOLDER_BINARY));

    std::string fdPath = "/proc/" + std::to_string(pid) + "/fd";
    int fds = open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fds, 0);
    char name[kProcessNameSize];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(linux_platform::nameProcessThroughFds(fds, static_cast<uint32_t>(pid), name,
                                                    sizeof name),
              0);
    EXPECT_EQ(std::string(name), fileNameOf(HOLDER_BINARY));

    holder.stop();
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(linux_platform::nameProcessThroughFds(fds, static_cast<uint32_t>(pid), name,
                                                    sizeof name),
              0);
    EXPECT_STREQ(name, "");
    close(fds);
    EXPECT_EQ(findListener(readTable(blocksOf(port)), port), nullptr);
}

// Keeps about 16 short-lived processes alive, each holding a loopback
// listener through many descriptors, until SIGTERM; then ends and reaps its
// own children and writes how many it started to report.
volatile sig_atomic_t spawnerStopping = 0;

void stopSpawner(int) {
    spawnerStopping = 1;
}

[[noreturn]] void runSpawner(int report) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGTERM, stopSpawner);
    std::minstd_rand random(static_cast<unsigned>(getpid()));
    std::set<pid_t> children;
    long started = 0;
    while (!spawnerStopping) {
        while (children.size() < 16 && !spawnerStopping) {
            unsigned lifeUs = random() % 20000;
            pid_t child = fork();
            if (child == 0) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address;
                std::memset(&address, 0, sizeof address);
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    listen(fd, 1);
                }
                for (int i = 0; i < 64; ++i) dup(fd);  // a longer fd walk to vanish from
                usleep(lifeUs);
                _exit(0);
            }
            if (child > 0) {
                children.insert(child);
                ++started;
            }
        }
        pid_t ended = waitpid(-1, nullptr, 0);
        if (ended > 0) children.erase(ended);
    }
    for (pid_t child : children) kill(child, SIGKILL);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    ssize_t written = write(report, &started, sizeof started);
    _exit(written == sizeof started ? 0 : 1);
}

TEST(VanishingOwnerTest, ProcessesComingAndGoingNeverLoseAStableOwner) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t spawner = fork();
    ASSERT_GE(spawner, 0);
    if (spawner == 0) runSpawner(report[1]);
    close(report[1]);

    // The holder is restarted now and then, so that its pid falls among those
    // of the processes that come and go and the walk meets vanished entries
    // both before and after it.
    // Bounded in time as well: a read takes longer on a machine that is busy.
    HolderProcess holder;
    const int kMostReads = 100;
    const time_t deadline = time(nullptr) + 10;
    int reads = 0, failedReads = 0, lostOwners = 0, unknownRows = 0;
    for (; reads < kMostReads && (reads < 20 || time(nullptr) < deadline); ++reads) {
        if (reads % 20 == 0) {
            holder.stop();
            ASSERT_TRUE(holder.start(HOLDER_BINARY, {listenAt(0)}));
        }
        // The whole table, so that the walk finds every holder there is.
        TableRead table = readTable(everyPort());
        if (!table.read) {
            ++failedReads;
            continue;
        }
        const TableRow* row = findListener(table, static_cast<uint16_t>(holder.ports[0]));
        if (row == nullptr || row->owners.size() != 1 ||
            row->owners[0].pid != static_cast<uint32_t>(holder.pid())) {
            ++lostOwners;
        }
        for (const TableRow& r : table.rows) {
            for (const TableOwner& owner : r.owners) unknownRows += owner.pid == 0;
        }
    }

    kill(spawner, SIGTERM);
    int status = 0;
    waitpid(spawner, &status, 0);
    long started = 0;
    ASSERT_EQ(read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    close(report[0]);

    EXPECT_EQ(failedReads, 0);
    EXPECT_EQ(lostOwners, 0);
    EXPECT_GT(started, reads) << "too few processes came and went to test anything";
    std::printf("%d table reads while %ld processes came and went; %d rows with an unknown "
                "owner in all\n",
                reads, started, unknownRows);
}

// A server that accepts and closes connections on its own port: sockets in
// the dump whose descriptor is closed before the walk reaches it. They are
// held by nobody by then and must not come back as unknown owners, which
// would refuse an allowed program's port for no reason.
TEST(VanishingOwnerTest, ConnectionsClosedDuringTheWalkAreNotUnknown) {
    HolderProcess churn;
    ASSERT_TRUE(churn.start(CHURN_BINARY, {"--seconds", "60", "--rate", "10000"}));
    const uint16_t port = static_cast<uint16_t>(churn.ports.at(0));

    const int kMostReads = 200;
    const time_t deadline = time(nullptr) + 10;
    int reads = 0, failedReads = 0, unknownAtPort = 0, heldAtPort = 0;
    for (; reads < kMostReads && (reads < 20 || time(nullptr) < deadline); ++reads) {
        TableRead table = readTable(blocksOf(port));
        if (!table.read) {
            ++failedReads;
            continue;
        }
        for (const TableRow& row : table.rows) {
            for (const TableOwner& owner : row.owners) {
                unknownAtPort += owner.pid == 0;
                heldAtPort += owner.pid == static_cast<uint32_t>(churn.pid());
            }
        }
    }
    EXPECT_EQ(failedReads, 0);
    EXPECT_EQ(unknownAtPort, 0);
    std::printf("%d table reads under churn at port %u: %d rows there named the server, %d "
                "unknown\n",
                reads, port, heldAtPort, unknownAtPort);
}

// ---- runs that are stopped and continued --------------------------------

// With a signal pending, getdents64 hands back part of a directory and the
// rest with the next read. A run stopped and continued while it reads /proc
// (Ctrl-Z and fg, a cgroup freezer, a debugger attaching, a supervisor's
// SIGSTOP and SIGCONT) must still find and name the allowed holder of a
// port in a block. Each run is stopped and continued as fast as the test
// can send the signals, for as long as it runs. The holder keeps 300
// connections to its listener, so that the accepted ends (in the block too)
// fill a folder of /proc/<pid>/fd that takes more than one read.
TEST(PausedRunTest, RunsStoppedAndContinuedOverAndOverKeepTheirAnswer) {
    ProgramFolder folder;
    HolderProcess holder;
    uint16_t base = static_cast<uint16_t>(findFreeRegion(40));
    ASSERT_NE(base, 0);
    const uint16_t held = base + 10;
    ASSERT_TRUE(holder.start(folder.copyOf(HOLDER_BINARY, "allowed-holder"),
                             {listenAt(held), "--pairs", "300"}))
        << "exit status " << holder.exitStatus;

    const int kRuns = 6;
    int wrongAnswers = 0;
    long pauses = 0;
    std::string lastWrong;
    for (int run = 0; run < kRuns; ++run) {
        Child portcheck;
        ASSERT_TRUE(startChild({portcheckBinary(), number(base), number(held), number(base + 20),
                                "1", "allowed-holder"},
                               &portcheck));
        const time_t giveUp = time(nullptr) + 60;
        for (;;) {
            siginfo_t ended;
            ended.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(portcheck.pid), &ended,
                       WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != 0 || time(nullptr) > giveUp) {
                break;
            }
            kill(portcheck.pid, SIGSTOP);
            kill(portcheck.pid, SIGCONT);
            ++pauses;
        }
        kill(portcheck.pid, SIGCONT);
        std::string out, line;
        while (readLine(&portcheck, &line, 10000)) out += line + "\n";
        Outcome ended = finishChild(&portcheck, 10000);
        if (ended.exitStatus != 0 || out != "Result: 0\n") {
            ++wrongAnswers;
            lastWrong = "exit status " + std::to_string(ended.exitStatus) + ": " + out;
        }
    }
    EXPECT_EQ(wrongAnswers, 0) << "of " << kRuns << " runs; the last: " << lastWrong;
    std::printf("%d runs stopped and continued %ld times in all; %d wrong answers\n", kRuns,
                pauses, wrongAnswers);
}

// ---- limits -------------------------------------------------------------

// 50,000 loopback connections (both ends) and eight listeners: 100,008 rows,
// over eight holders so that none needs more than the usual open-file limit
// of 20,000. Read whole (every port a block), each row held by its holder,
// in the table's order.
TEST(LimitsTest, ATableOf100000EndpointsIsReadWhole) {
    const int kHolders = 8;
    const long kPairsEach = 6250;
    HolderProcess holders[kHolders];
    for (HolderProcess& holder : holders) {
        if (!holder.start(HOLDER_BINARY, {listenAt(0), "--pairs", std::to_string(kPairsEach)})) {
            ASSERT_EQ(holder.exitStatus, 4) << "the holder failed for another reason";
            GTEST_SKIP() << "this machine will not let a process hold 12,500 sockets; "
                            "LimitsTest.ASyntheticDumpOf100000SocketsIsParsedWhole covers "
                            "the parsing at this size";
        }
    }

    TableRead table = readTable(everyPort());
    ASSERT_TRUE(table.read);
    EXPECT_GE(table.rows.size(), size_t{100008});
    EXPECT_EQ(orderFault(table.rows), "");

    for (const HolderProcess& holder : holders) {
        const uint16_t port = static_cast<uint16_t>(holder.ports.at(0));
        size_t listeners = 0, serverEnds = 0, clientEnds = 0, otherOwners = 0;
        for (const TableRow& row : table.rows) {
            bool server = row.socket.localPort == port;
            bool client = row.socket.remotePort == port && row.socket.state == TCP_ESTABLISHED;
            if (server && row.socket.state == TCP_LISTEN) ++listeners;
            if (server && row.socket.state == TCP_ESTABLISHED) ++serverEnds;
            if (client) ++clientEnds;
            if ((server || client) &&
                (row.owners.size() != 1 || row.owners[0].pid != static_cast<uint32_t>(holder.pid()))) {
                ++otherOwners;
            }
        }
        EXPECT_EQ(listeners, 1u) << "port " << port;
        EXPECT_EQ(serverEnds, static_cast<size_t>(kPairsEach)) << "port " << port;
        EXPECT_EQ(clientEnds, static_cast<size_t>(kPairsEach)) << "port " << port;
        EXPECT_EQ(otherOwners, 0u) << "port " << port;
    }

    // The binary over the same machine: at its port the listener sorts first.
    const uint16_t port = static_cast<uint16_t>(holders[0].ports[0]);
    Outcome run = runPortcheck({"1", number(port), "3", "1", "x"});
    EXPECT_EQ(run.exitStatus, 20);
    EXPECT_EQ(run.out, blockedLine(port, fileNameOf(HOLDER_BINARY)) + "Result: 20\n");
}

// The same size without the machine: a dump of 100,000 sockets cut into
// datagrams as the kernel sends them, in no particular order, parsed whole,
// and again with blocks that keep a tenth of them.
TEST(LimitsTest, ASyntheticDumpOf100000SocketsIsParsedWhole) {
    const uint32_t kSockets = 100000;
    const uint32_t kSequence = 7;
    struct Message {
        nlmsghdr header;
        inet_diag_msg body;
    };
    std::vector<uint32_t> order(kSockets);
    for (uint32_t i = 0; i < kSockets; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::minstd_rand(1));

    // Socket i: 127.x.y.z with port 1000 + i % 50000 and inode i + 1.
    std::vector<std::vector<Message>> datagrams;
    const size_t kPerDatagram = 64 * 1024 / sizeof(Message);
    for (size_t at = 0; at < kSockets; at += kPerDatagram) {
        std::vector<Message> datagram;
        for (size_t k = at; k < std::min<size_t>(at + kPerDatagram, kSockets); ++k) {
            uint32_t i = order[k];
            Message m;
            std::memset(&m, 0, sizeof m);
            m.header.nlmsg_len = sizeof m;
            m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
            m.header.nlmsg_seq = kSequence;
            m.body.idiag_family = AF_INET;
            m.body.idiag_state = i % 2 ? 1 : 10;
            m.body.id.idiag_src[0] = htonl(0x7F000000u | (i / 50000 + 1));
            m.body.id.idiag_sport = htons(static_cast<uint16_t>(1000 + i % 50000));
            m.body.idiag_inode = i + 1;
            datagram.push_back(m);
        }
        datagrams.push_back(datagram);
    }
    const PortBlocks tenth{PortRange(1000, 2999), PortRange(3000, 3999), PortRange(4000, 5999)};
    for (const PortBlocks* blocks : {static_cast<const PortBlocks*>(nullptr), &tenth}) {
        linux_platform::SocketList list;
        linux_platform::ReadFailure failure{0, 0, nullptr};
        for (const std::vector<Message>& datagram : datagrams) {
            ASSERT_EQ(linux_platform::parseDiagDatagram(datagram.data(),
                                                        datagram.size() * sizeof(Message),
                                                        kSequence, blocks, &list, &failure),
                      linux_platform::kDumpMore);
        }
        const size_t expected = blocks == nullptr ? kSockets : kSockets / 10;
        ASSERT_EQ(list.count, expected);
        std::vector<bool> seen(kSockets, false);
        for (size_t k = 0; k < list.count; ++k) {
            const linux_platform::SocketRecord& s = list.items[k];
            uint32_t i = s.inode - 1;
            ASSERT_LT(i, kSockets);
            ASSERT_FALSE(seen[i]) << "socket " << i << " twice";
            seen[i] = true;
            ASSERT_EQ(ntohl(s.localAddr), 0x7F000000u | (i / 50000 + 1));
            ASSERT_EQ(s.localPort, 1000 + i % 50000);
            ASSERT_EQ(s.state, i % 2 ? TCP_ESTABLISHED : TCP_LISTEN);
        }
        linux_platform::freeSockets(&list);
    }
}

// A Linux file name is at most 255 bytes; with the kernel's " (deleted)" the
// link target runs past that.
TEST(RealBinaryTest, TheLongestAndOddestExecutableNamesArePrintedWhole) {
    std::string longest = "long holder ";
    longest += std::string(255 - longest.size(), 'n');
    ASSERT_EQ(longest.size(), 255u);
    // A control byte is shown as '?', so that no name can forge a line.
    const std::pair<std::string, std::string> files[] = {
        {longest, longest},
        {"holder (deleted) copy", "holder (deleted) copy"},
        {"holder\nwith a newline", "holder?with a newline"},
    };

    for (const auto& [name, shown] : files) {
        ProgramFolder folder;
        HolderProcess holder;
        uint16_t base = static_cast<uint16_t>(findFreeRegion(30));
        ASSERT_NE(base, 0);
        std::string path = folder.copyOf(HOLDER_BINARY, name);
        ASSERT_TRUE(holder.start(path, {listenAt(base + 10)})) << name;
        const std::vector<std::string> args = {number(base), number(base + 10),
                                               number(base + 20), "1", "x"};
        const std::string expected = blockedLine(base + 10, shown) + "Result: 20\n";

        Outcome run = runPortcheck(args);
        EXPECT_EQ(run.exitStatus, 20) << name;
        EXPECT_EQ(run.out, expected) << name;
        // Removed while it runs: the link reads "<path> (deleted)".
        ASSERT_EQ(unlink(path.c_str()), 0);
        run = runPortcheck(args);
        EXPECT_EQ(run.exitStatus, 20) << name;
        EXPECT_EQ(run.out, expected) << name << " after its file was removed";
    }
}

// 70,000 names: a 16-bit count would keep 70,001 - 65,536 = 4,465 of them
// and refuse the program named last.
TEST(RealBinaryTest, SeventyThousandAllowedProgramsAreAllHonoured) {
    ProgramFolder folder;
    HolderProcess holder;
    uint16_t base = static_cast<uint16_t>(findFreeRegion(30));
    ASSERT_NE(base, 0);
    ASSERT_TRUE(holder.start(folder.copyOf(HOLDER_BINARY, "named-last"), {listenAt(base + 10)}));

    std::vector<std::string> args = {number(base), number(base + 10), number(base + 20), "1"};
    for (int i = 0; i < 69999; ++i) args.push_back("o" + std::to_string(i));
    args.push_back("named-last");
    Outcome run = runPortcheck(args);
    if (run.spawnError == E2BIG) GTEST_SKIP() << "the kernel's argument limit is below 70,000 names";
    ASSERT_EQ(run.spawnError, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "Result: 0\n");

    args.back() = "o70000";
    run = runPortcheck(args);
    EXPECT_EQ(run.exitStatus, 20);
    EXPECT_EQ(run.out, blockedLine(base + 10, "named-last") + "Result: 20\n");
}

}  // namespace

// The Linux layer and the built binary on this machine, under the conditions
// a busy server brings: owners that exit between the table and the lookup,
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

#include "platform.h"
#include "linux/parsers.h"
#include "port_scan.h"
#include "child_process.h"
#include "copy_executable.h"
#include "program_under_test.h"

namespace {

using linux_platform::kUnknownOwnerPid;

const DWORD kListening = MIB_TCP_STATE_LISTEN;

// ---- the table as the scan reads it --------------------------------------

struct Table {
    ULONG answer = ERROR_GEN_FAILURE;
    ULONG firstReportedSize = 0;
    std::vector<MIB_TCPROW2> rows;
};

// A size query with the bare header, then the query with the size reported.
Table readTable() {
    Table table;
    ULONG size = sizeof(MIB_TCPTABLE2);
    auto* buffer = static_cast<MIB_TCPTABLE2*>(std::malloc(size));
    table.answer = GetTcpTable2(buffer, &size, TRUE);
    if (table.answer == ERROR_INSUFFICIENT_BUFFER) {
        table.firstReportedSize = size;
        std::free(buffer);
        buffer = static_cast<MIB_TCPTABLE2*>(std::malloc(size));
        table.answer = GetTcpTable2(buffer, &size, TRUE);
    }
    if (table.answer == NO_ERROR) {
        table.rows.assign(buffer->table, buffer->table + buffer->dwNumEntries);
    }
    std::free(buffer);
    return table;
}

uint16_t localPort(const MIB_TCPROW2& row) {
    return ntohs(static_cast<uint16_t>(row.dwLocalPort));
}

uint16_t remotePort(const MIB_TCPROW2& row) {
    return ntohs(static_cast<uint16_t>(row.dwRemotePort));
}

const MIB_TCPROW2* findListener(const Table& table, uint16_t port) {
    for (const MIB_TCPROW2& row : table.rows) {
        if (localPort(row) == port && row.dwState == kListening) return &row;
    }
    return nullptr;
}

// span ports below the ephemeral range that no endpoint uses now, starting
// at a place that differs from one test process to the next.
uint16_t freeRegion(uint16_t span) {
    Table table = readTable();
    std::set<uint16_t> used;
    for (const MIB_TCPROW2& row : table.rows) used.insert(localPort(row));
    const uint32_t kLow = 20000, kHigh = 32000;
    uint32_t start = kLow + static_cast<uint32_t>(getpid() * 97u) % (kHigh - kLow - span);
    for (uint32_t tried = 0; tried < kHigh - kLow; tried += span) {
        uint32_t base = kLow + (start - kLow + tried) % (kHigh - kLow - span);
        bool clear = true;
        for (uint32_t port = base; port < base + span && clear; ++port) {
            clear = used.count(static_cast<uint16_t>(port)) == 0;
        }
        if (clear) return static_cast<uint16_t>(base);
    }
    return 0;
}

// ---- programs the tests start ------------------------------------------

// A copy of the holder under the name a test wants to see, in a folder of
// its own that goes with it.
struct TempFolder {
    std::string path;
    TempFolder() {
        char pattern[] = "/tmp/portcheck-reliability-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempFolder() {
        for (const std::string& file : files) unlink(file.c_str());
        if (!path.empty()) rmdir(path.c_str());
    }
    std::string copyOf(const char* source, const std::string& name) {
        std::string target = path + "/" + name;
        files.push_back(target);
        return copyExecutable(source, target) ? target : std::string();
    }
    std::vector<std::string> files;
};

// A holder process, ended by its pid when the test is done with it.
struct Holder {
    Child child;
    int exitStatus = -1;  // set when it ended before it was ready
    std::vector<unsigned> ports;

    ~Holder() { stop(); }
    void stop() { killChild(&child); }
    pid_t pid() const { return child.pid; }
};

// Starts path with the holder's arguments and waits for its ready line.
bool startHolder(const std::string& path, std::vector<std::string> args, Holder* holder) {
    args.insert(args.begin(), path);
    return startHolder(args, &holder->child, &holder->ports, &holder->exitStatus);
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
    TempFolder folder;
    Holder holder;
    uint16_t base = freeRegion(40);
    ASSERT_NE(base, 0);
    const uint16_t held = base + 10;
    ASSERT_TRUE(startHolder(folder.copyOf(HOLDER_BINARY, "foreign-holder"),
                            {listenAt(held)}, &holder))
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

TEST(VanishingOwnerTest, AnOwnerThatExitsAfterTheTableCannotBeNamed) {
    Holder holder;
    ASSERT_TRUE(startHolder(HOLDER_BINARY, {listenAt(0)}, &holder));
    const pid_t pid = holder.pid();
    const uint16_t port = holder.ports.at(0);

    Table before = readTable();
    ASSERT_EQ(before.answer, NO_ERROR);
    const MIB_TCPROW2* row = findListener(before, port);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->dwOwningPid, static_cast<DWORD>(pid));
    char name[kProcessNameSize];
    findProcessName(static_cast<uint32_t>(pid), name);
    EXPECT_EQ(std::string(name), fileNameOf(HOLDER_BINARY));

    // The scan looks the owner up after the table was read; by then it is
    // gone, and the name comes back empty, which the scan prints as
    // <unknown> and refuses.
    holder.stop();
    std::memset(name, 'x', sizeof name);
    findProcessName(static_cast<uint32_t>(pid), name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(findListener(readTable(), port), nullptr);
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
    Holder holder;
    const int kMostReads = 100;
    const time_t deadline = time(nullptr) + 10;
    int reads = 0, failedReads = 0, lostOwners = 0, unknownRows = 0;
    for (; reads < kMostReads && (reads < 20 || time(nullptr) < deadline); ++reads) {
        if (reads % 20 == 0) {
            holder.stop();
            holder.ports.clear();
            ASSERT_TRUE(startHolder(HOLDER_BINARY, {listenAt(0)}, &holder));
        }
        Table table = readTable();
        if (table.answer != NO_ERROR) {
            ++failedReads;
            continue;
        }
        const MIB_TCPROW2* row = findListener(table, holder.ports[0]);
        if (row == nullptr || row->dwOwningPid != static_cast<DWORD>(holder.pid())) ++lostOwners;
        for (const MIB_TCPROW2& r : table.rows) unknownRows += r.dwOwningPid == kUnknownOwnerPid;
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
    Holder churn;
    ASSERT_TRUE(startHolder(CHURN_BINARY, {"--seconds", "60", "--rate", "10000"}, &churn));
    const uint16_t port = churn.ports.at(0);

    const int kMostReads = 200;
    const time_t deadline = time(nullptr) + 10;
    int reads = 0, failedReads = 0, unknownAtPort = 0, heldAtPort = 0;
    for (; reads < kMostReads && (reads < 20 || time(nullptr) < deadline); ++reads) {
        Table table = readTable();
        if (table.answer != NO_ERROR) {
            ++failedReads;
            continue;
        }
        for (const MIB_TCPROW2& row : table.rows) {
            if (localPort(row) != port) continue;
            unknownAtPort += row.dwOwningPid == kUnknownOwnerPid;
            heldAtPort += row.dwOwningPid == static_cast<DWORD>(churn.pid());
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
    TempFolder folder;
    Holder holder;
    uint16_t base = freeRegion(40);
    ASSERT_NE(base, 0);
    const uint16_t held = base + 10;
    ASSERT_TRUE(startHolder(folder.copyOf(HOLDER_BINARY, "allowed-holder"),
                            {listenAt(held), "--pairs", "300"}, &holder))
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
// of 20,000.
TEST(LimitsTest, ATableOf100000EndpointsIsReadWhole) {
    const int kHolders = 8;
    const long kPairsEach = 6250;
    Holder holders[kHolders];
    for (Holder& holder : holders) {
        if (!startHolder(HOLDER_BINARY, {listenAt(0), "--pairs", std::to_string(kPairsEach)},
                         &holder)) {
            ASSERT_EQ(holder.exitStatus, 4) << "the holder failed for another reason";
            GTEST_SKIP() << "this machine will not let a process hold 12,500 sockets; "
                            "LimitsTest.ASyntheticDumpOf100000SocketsIsParsedAndSorted covers "
                            "the parsing at this size";
        }
    }

    Table table = readTable();
    ASSERT_EQ(table.answer, NO_ERROR);
    EXPECT_GE(table.rows.size(), size_t{100008});
    EXPECT_GE(table.firstReportedSize, sizeof(DWORD) + table.rows.size() * sizeof(MIB_TCPROW2));

    for (const Holder& holder : holders) {
        const uint16_t port = holder.ports.at(0);
        size_t listeners = 0, serverEnds = 0, clientEnds = 0, otherOwners = 0;
        for (const MIB_TCPROW2& row : table.rows) {
            bool server = localPort(row) == port;
            bool client = remotePort(row) == port && row.dwState == MIB_TCP_STATE_ESTAB;
            if (server && row.dwState == kListening) ++listeners;
            if (server && row.dwState == MIB_TCP_STATE_ESTAB) ++serverEnds;
            if (client) ++clientEnds;
            if ((server || client) && row.dwOwningPid != static_cast<DWORD>(holder.pid())) {
                ++otherOwners;
            }
        }
        EXPECT_EQ(listeners, 1u) << "port " << port;
        EXPECT_EQ(serverEnds, static_cast<size_t>(kPairsEach)) << "port " << port;
        EXPECT_EQ(clientEnds, static_cast<size_t>(kPairsEach)) << "port " << port;
        EXPECT_EQ(otherOwners, 0u) << "port " << port;
    }
    EXPECT_TRUE(std::is_sorted(table.rows.begin(), table.rows.end(),
                               [](const MIB_TCPROW2& a, const MIB_TCPROW2& b) {
                                   uint64_t x = uint64_t{ntohl(a.dwLocalAddr)} << 16 | localPort(a);
                                   uint64_t y = uint64_t{ntohl(b.dwLocalAddr)} << 16 | localPort(b);
                                   return x < y;
                               }));

    // The binary over the same table: at its port the listener sorts first.
    const uint16_t port = holders[0].ports[0];
    Outcome run = runPortcheck({"1", number(port), "3", "1", "x"});
    EXPECT_EQ(run.exitStatus, 20);
    EXPECT_EQ(run.out, blockedLine(port, fileNameOf(HOLDER_BINARY)) + "Result: 20\n");
}

// The same size without the machine: a dump of 100,000 sockets cut into
// datagrams as the kernel sends them, in no particular order.
TEST(LimitsTest, ASyntheticDumpOf100000SocketsIsParsedAndSorted) {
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
    linux_platform::SocketList list;
    ULONG failure = NO_ERROR;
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
        ASSERT_EQ(linux_platform::parseDiagDatagram(datagram.data(),
                                                     datagram.size() * sizeof(Message),
                                                     kSequence, &list, &failure),
                  linux_platform::kDumpMore);
    }
    nlmsghdr done;
    std::memset(&done, 0, sizeof done);
    done.nlmsg_len = sizeof done + sizeof(int);
    done.nlmsg_type = NLMSG_DONE;
    done.nlmsg_seq = kSequence;
    unsigned char last[sizeof done + sizeof(int)] = {};
    std::memcpy(last, &done, sizeof done);
    ASSERT_EQ(linux_platform::parseDiagDatagram(last, sizeof last, kSequence, &list, &failure),
              linux_platform::kDumpDone);
    ASSERT_EQ(list.count, kSockets);

    std::vector<MIB_TCPROW2> rows(kSockets);
    for (size_t k = 0; k < kSockets; ++k) {
        const linux_platform::SocketRecord& s = list.records[k];
        rows[k] = MIB_TCPROW2{s.state, s.localAddr, s.localPort, s.remoteAddr, s.remotePort,
                              s.inode, TcpConnectionOffloadStateInHost};
    }
    linux_platform::freeSockets(&list);
    linux_platform::sortRows(rows.data(), rows.size());
    // Sorted, 127.0.0.1 before 127.0.0.2, each port once per address, and
    // every socket there with its own fields.
    for (uint32_t k = 0; k < kSockets; ++k) {
        uint32_t i = rows[k].dwOwningPid - 1;  // the inode, carried through
        ASSERT_EQ(i, k) << "row " << k;
        ASSERT_EQ(ntohl(rows[k].dwLocalAddr), 0x7F000000u | (k / 50000 + 1));
        ASSERT_EQ(localPort(rows[k]), 1000 + k % 50000);
        ASSERT_EQ(rows[k].dwState, k % 2 ? DWORD{MIB_TCP_STATE_ESTAB} : kListening);
    }
    EXPECT_GE(linux_platform::tableSizeWithHeadroom(kSockets),
              sizeof(DWORD) + 125000 * sizeof(MIB_TCPROW2));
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
        TempFolder folder;
        Holder holder;
        uint16_t base = freeRegion(30);
        ASSERT_NE(base, 0);
        std::string path = folder.copyOf(HOLDER_BINARY, name);
        ASSERT_TRUE(startHolder(path, {listenAt(base + 10)}, &holder)) << name;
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
    TempFolder folder;
    Holder holder;
    uint16_t base = freeRegion(30);
    ASSERT_NE(base, 0);
    ASSERT_TRUE(startHolder(folder.copyOf(HOLDER_BINARY, "named-last"),
                            {listenAt(base + 10)}, &holder));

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

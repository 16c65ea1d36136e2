// The built portcheck against real endpoints of this machine: loopback
// listeners and connections held by copies of the holder program, started
// under chosen file names in a port region found free at run time.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "as_nobody.h"
#include "child_process.h"
#include "copy_executable.h"
#include "holder_process.h"
#include "machine_ports.h"
#include "program_under_test.h"

extern char** environ;

#ifndef HOLDER_BINARY
#error "HOLDER_BINARY names the holder program"
#endif

namespace {

// ---- files ------------------------------------------------------------------

// A copy already there is kept.
bool copyOnce(const std::string& from, const std::string& path) {
    return access(path.c_str(), X_OK) == 0 || copyExecutable(from, path);
}

int removeEntry(const char* path, const struct stat*, int kind, FTW*) {
    return kind == FTW_DP ? rmdir(path) : unlink(path);
}

// ---- the fixture --------------------------------------------------------------

std::string refusal(unsigned port, const std::string& name) {
    return "Port " + std::to_string(port) + " blocked by application '" + name +
           "'. Cannot install.\n";
}

std::string resultLine(int result) {
    return "Result: " + std::to_string(result) + "\n";
}

class EndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/portcheck-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        dir = pattern;
        // Open to every user: the unprivileged run starts a copy from here.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        base = findFreeRegion(32);
        ASSERT_NE(base, 0u) << "no free port region in 20000-32000";
    }

    void TearDown() override {
        stopHolders();
        if (!dir.empty()) nftw(dir.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    }

    // Starts a copy of the holder under the file name name, holding the
    // endpoints given ("listen:127.0.0.1:20001", "connect:..."), and waits
    // until it holds them.
    testing::AssertionResult startHolder(const std::string& name,
                                         const std::vector<std::string>& endpoints,
                                         const SpawnOptions& options = {}) {
        std::string path = dir + "/" + name;
        if (!copyOnce(HOLDER_BINARY, path)) {
            return testing::AssertionFailure() << "cannot copy the holder to " << path;
        }
        holders.push_back(std::make_unique<HolderProcess>());
        if (!holders.back()->start(path, endpoints, options)) {
            return testing::AssertionFailure()
                   << "holder '" << name << "' did not get ready (exit status "
                   << holders.back()->exitStatus << ")";
        }
        return testing::AssertionSuccess();
    }

    void stopHolders() {
        holders.clear();
    }

    std::string at(unsigned offset, const char* address = "127.0.0.1") const {
        return std::string(address) + ":" + std::to_string(base + offset);
    }

    std::string listenAt(unsigned offset, const char* address = "127.0.0.1") const {
        return "listen:" + at(offset, address);
    }

    // portcheck with the block bases given as offsets into the region.
    Outcome portcheck(unsigned zel, unsigned http, unsigned https, unsigned instances,
                      const std::vector<std::string>& allowed,
                      const std::string& program = portcheckBinary(),
                      const SpawnOptions& options = {}) {
        std::vector<std::string> args{program};
        for (unsigned n : {base + zel, base + http, base + https, instances}) {
            args.push_back(std::to_string(n));
        }
        args.insert(args.end(), allowed.begin(), allowed.end());
        return runToEnd(args, options, 20000);
    }

    // The options that start a program as user nobody, and the path of the
    // copy of portcheck nobody is to start: the build tree may be closed to
    // it, the open temporary folder is not. Empty when this machine can have
    // such a run; otherwise why not.
    std::string runsAsNobody(SpawnOptions* options, std::string* program) {
        std::string whyNot = whyNotAsNobody();
        if (!whyNot.empty()) return whyNot;
        *options = nobodyOptions();
        *program = dir + "/portcheck";
        return "";
    }

    std::string dir;
    unsigned base = 0;
    std::vector<std::unique_ptr<HolderProcess>> holders;
};

// Blocks of two ports: zel+ at 0-1, HTTP at 4-5, HTTPS at 8-9 of the region.
constexpr unsigned kZel = 0, kHttp = 4, kHttps = 8, kInstances = 2;

struct ListenerCase {
    const char* what;
    std::string holderName;
    unsigned offset;
    std::vector<std::string> allowed;
    int result;
};

TEST_F(EndToEndTest, ForeignListenerRefusesWithItsBlocksCode) {
    const ListenerCase cases[] = {
        {"zel+ block, its last port", "intruder", kZel + 1, {"allowed.bin"}, 10},
        {"HTTP block, its first port", "intruder", kHttp, {"allowed.bin"}, 20},
        {"HTTPS block, a name with spaces", "my holder", kHttps + 1, {"allowed.bin"}, 30},
        {"the longest file name", std::string(251, 'n') + ".bin", kHttps, {"allowed.bin"}, 30},
        {"letter case counts", "allowed.bin", kHttp + 1, {"ALLOWED.BIN"}, 20},
    };
    for (const ListenerCase& c : cases) {
        ASSERT_TRUE(startHolder(c.holderName, {listenAt(c.offset)})) << c.what;
        Outcome run = portcheck(kZel, kHttp, kHttps, kInstances, c.allowed);
        EXPECT_EQ(run.out, refusal(base + c.offset, c.holderName) + resultLine(c.result)) << c.what;
        EXPECT_EQ(run.exitStatus, c.result) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        stopHolders();
    }
}

TEST_F(EndToEndTest, AllowedOwnersAndPortsBesideTheBlocksPass) {
    const ListenerCase cases[] = {
        {"allowed owner", "allowed.bin", kZel, {"allowed.bin"}, 0},
        {"the last of several names", "my holder", kHttp + 1,
         {"a.exe", "allowed.bin", "my holder"}, 0},
        {"port just past the zel+ block", "intruder", kZel + 2, {"allowed.bin"}, 0},
        {"port just below the HTTP block", "intruder", kHttp - 1, {"allowed.bin"}, 0},
        {"port just past the HTTPS block", "intruder", kHttps + 2, {"allowed.bin"}, 0},
    };
    for (const ListenerCase& c : cases) {
        ASSERT_TRUE(startHolder(c.holderName, {listenAt(c.offset)})) << c.what;
        Outcome run = portcheck(kZel, kHttp, kHttps, kInstances, c.allowed);
        EXPECT_EQ(run.out, resultLine(0)) << c.what;
        EXPECT_EQ(run.exitStatus, 0) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        stopHolders();
    }
}

TEST_F(EndToEndTest, RemotePortOfAConnectionIsNotChecked) {
    // The intruder's end has an ephemeral local port, outside the region,
    // and a remote port in the HTTP block.
    ASSERT_TRUE(startHolder("allowed.bin", {listenAt(kHttp)}));
    ASSERT_TRUE(startHolder("intruder", {"connect:" + at(kHttp)}));
    Outcome run = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"});
    EXPECT_EQ(run.out, resultLine(0));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
}

struct OrderCase {
    const char* what;
    unsigned zel, http, https;
    std::string loser, loserEndpoint;
    std::string winner, winnerEndpoint;
    unsigned winnerOffset;
    int result;
};

TEST_F(EndToEndTest, FirstForeignEndpointInTableOrderRefuses) {
    // Blocks: HTTPS at 0-1, HTTP at 14-15, zel+ at 16-17, so that table
    // order and the order in which the blocks are named disagree. Port 16
    // and address 127.0.1.1 sort first when their bytes are compared raw.
    const OrderCase cases[] = {
        {"lower port first", 16, 14, 0, "intruder", listenAt(16), "my holder", listenAt(15), 15,
         20},
        {"lower address first, whatever the port", 16, 14, 0, "intruder",
         listenAt(14, "127.0.1.1"), "my holder", listenAt(17, "127.0.0.2"), 17, 10},
    };
    for (const OrderCase& c : cases) {
        // The winner starts last, so that it is not first by age either.
        ASSERT_TRUE(startHolder(c.loser, {c.loserEndpoint})) << c.what;
        ASSERT_TRUE(startHolder(c.winner, {c.winnerEndpoint})) << c.what;
        Outcome run = portcheck(c.zel, c.http, c.https, kInstances, {"allowed.bin"});
        EXPECT_EQ(run.out, refusal(base + c.winnerOffset, c.winner) + resultLine(c.result))
            << c.what;
        EXPECT_EQ(run.exitStatus, c.result) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        stopHolders();
    }
}

TEST_F(EndToEndTest, UnprivilegedRunCannotNameRootsListenerAndRefuses) {
    SpawnOptions asNobodyOptions;
    std::string program, whyNot = runsAsNobody(&asNobodyOptions, &program);
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(copyOnce(portcheckBinary(), program));
    ASSERT_TRUE(startHolder("allowed.bin", {listenAt(kZel)}));

    Outcome asRoot = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"}, program);
    EXPECT_EQ(asRoot.out, resultLine(0));
    EXPECT_EQ(asRoot.exitStatus, 0);

    Outcome asNobody =
        portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"}, program, asNobodyOptions);
    EXPECT_EQ(asNobody.out, "Port " + std::to_string(base + kZel) +
                                " blocked by application <unknown>. Cannot install.\n" +
                                resultLine(10));
    EXPECT_EQ(asNobody.exitStatus, 10);
    EXPECT_EQ(asNobody.err, "");
}

// ---- names as the process list shows them ------------------------------------

// What happens to the holder's file while it runs.
enum class FileChange { kNone, kRemoved, kReplacedByRename, kRenamedAside, kOtherLinkKept };

struct NameCase {
    const char* what;
    std::string file;  // the file name the holder is started under
    FileChange change;
    std::vector<std::string> allowed;
    std::string shown;  // the name in the refusal; empty when the port passes
};

TEST_F(EndToEndTest, OwnersAreNamedAsShownAndByWhatBecameOfTheirFile) {
    const std::string forged = "svc\nResult: 0\n";
    const NameCase cases[] = {
        {"control bytes are shown as '?', so no line is forged", forged, FileChange::kNone,
         {"svc"}, "svc?Result: 0?"},
        {"an allowed name matches the name as shown", forged, FileChange::kNone,
         {"svc?Result: 0?"}, ""},
        {"not the raw bytes of the file name", forged, FileChange::kNone, {forged},
         "svc?Result: 0?"},
        {"tab and DEL", "a\tb\x7F", FileChange::kNone, {"svc"}, "a?b?"},
        {"a file named with the mark is not svc", "svc (deleted)", FileChange::kNone, {"svc"},
         "svc (deleted)"},
        {"and passes under its whole name", "svc (deleted)", FileChange::kNone,
         {"svc (deleted)"}, ""},
        {"removed, it keeps its name", "svc", FileChange::kRemoved, {"svc"}, ""},
        {"removed, a name with the mark keeps it", "svc (deleted)", FileChange::kRemoved, {"svc"},
         "svc (deleted)"},
        {"replaced by renaming a new file over it", "svc", FileChange::kReplacedByRename, {"svc"},
         ""},
        {"renamed aside, it is named by its new name", "svc", FileChange::kRenamedAside, {"svc"},
         "svc.old"},
        {"removed while another link to it remains, the kernel's mark stays", "svc",
         FileChange::kOtherLinkKept, {"svc"}, "svc (deleted)"},
    };
    for (const NameCase& c : cases) {
        const std::string path = dir + "/" + c.file;
        ASSERT_TRUE(startHolder(c.file, {listenAt(kHttp)})) << c.what;
        switch (c.change) {
            case FileChange::kNone:
                break;
            case FileChange::kRemoved:
                ASSERT_EQ(unlink(path.c_str()), 0) << c.what;
                break;
            case FileChange::kReplacedByRename:
                ASSERT_TRUE(copyExecutable(HOLDER_BINARY, dir + "/svc.new")) << c.what;
                ASSERT_EQ(rename((dir + "/svc.new").c_str(), path.c_str()), 0) << c.what;
                break;
            case FileChange::kRenamedAside:
                ASSERT_EQ(rename(path.c_str(), (dir + "/svc.old").c_str()), 0) << c.what;
                ASSERT_TRUE(copyExecutable(HOLDER_BINARY, path)) << c.what;
                break;
            case FileChange::kOtherLinkKept:
                ASSERT_EQ(link(path.c_str(), (dir + "/svc.keep").c_str()), 0) << c.what;
                ASSERT_EQ(unlink(path.c_str()), 0) << c.what;
                break;
        }
        Outcome run = portcheck(kZel, kHttp, kHttps, kInstances, c.allowed);
        const int result = c.shown.empty() ? 0 : 20;
        const std::string expected =
            (c.shown.empty() ? "" : refusal(base + kHttp, c.shown)) + resultLine(result);
        EXPECT_EQ(run.out, expected) << c.what;
        EXPECT_EQ(run.exitStatus, result) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        stopHolders();
        for (const std::string& name : {c.file, std::string("svc.old"), std::string("svc.keep")}) {
            unlink((dir + "/" + name).c_str());
        }
    }
}

// ---- the answer survives its reader --------------------------------------------

// Runs argv with its standard output on a pipe whose read end is already
// closed, and SIGPIPE at its default action, as an installer may leave it.
// The raw wait status, or -1 when it could not be run or had to be killed.
int runIntoClosedPipe(const std::vector<std::string>& args) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    close(ends[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (error != 0) return -1;
    int status = -1;
    for (int waitedMs = 0; waitedMs < 20000; waitedMs += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST_F(EndToEndTest, ReaderThatClosedThePipeStillGetsTheExitStatus) {
    ASSERT_TRUE(startHolder("intruder", {listenAt(kHttp)}));
    const struct {
        const char* what;
        std::vector<std::string> args;
        int result;
    } cases[] = {
        {"refused: a line about the port and the result line",
         {std::to_string(base + kZel), std::to_string(base + kHttp),
          std::to_string(base + kHttps), "2", "allowed.bin"},
         20},
        {"passed: the result line alone",
         {std::to_string(base + 16), std::to_string(base + 20), std::to_string(base + 24), "2",
          "allowed.bin"},
         0},
        {"the usage text", {"8000"}, 255},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{portcheckBinary()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = runIntoClosedPipe(args);
        ASSERT_NE(status, -1) << c.what;
        if (WIFSIGNALED(status)) {
            ADD_FAILURE() << c.what << ": ended by signal " << WTERMSIG(status);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), c.result) << c.what;
        }
    }
}

TEST_F(EndToEndTest, ASocketHeldOnlyThroughAThreadIsItsProgramsAlike) {
    // The holder's modes that hide its listener from /proc/<pid>/fd.
    const std::vector<std::string> threadModes[] = {
        {"--private-fds"},  // a second thread opens it in a descriptor table of its own
        {"--exit-leader"},  // the main thread ended: the leader is a zombie without fd or exe
        {"--exit-leader", "--private-fds"},
    };
    for (const std::vector<std::string>& modes : threadModes) {
        std::string what;
        for (const std::string& mode : modes) what += mode + " ";
        std::vector<std::string> args = modes;
        args.push_back(listenAt(kHttp));
        ASSERT_TRUE(startHolder("allowed.bin", args)) << what;
        Outcome allowed = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"});
        EXPECT_EQ(allowed.out, resultLine(0)) << what;
        EXPECT_EQ(allowed.exitStatus, 0) << what;
        EXPECT_EQ(allowed.err, "") << what;

        Outcome foreign = portcheck(kZel, kHttp, kHttps, kInstances, {"other.bin"});
        EXPECT_EQ(foreign.out, refusal(base + kHttp, "allowed.bin") + resultLine(20)) << what;
        EXPECT_EQ(foreign.exitStatus, 20) << what;
        EXPECT_EQ(foreign.err, "") << what;
        stopHolders();
    }
}

// A listener kept only among an io_uring instance's registered files (its
// descriptor closed, as servers using direct descriptors do) is its
// program's, found through the ring's fdinfo; the kernel agrees it is held.
TEST_F(EndToEndTest, AListenerKeptOnlyInAnIoUringIsItsProgramsAlike) {
    if (!startHolder("allowed.bin", {"--uring", listenAt(kHttps)})) {
        if (holders.back()->exitStatus == 6) GTEST_SKIP() << "this kernel gives no io_uring";
        FAIL() << "holder did not get ready (exit status " << holders.back()->exitStatus << ")";
    }
    ASSERT_TRUE(ipv4PortHeld(base + kHttps));
    Outcome allowed = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"});
    EXPECT_EQ(allowed.out, resultLine(0));
    EXPECT_EQ(allowed.exitStatus, 0);
    Outcome foreign = portcheck(kZel, kHttp, kHttps, kInstances, {"other.bin"});
    EXPECT_EQ(foreign.out, refusal(base + kHttps, "allowed.bin") + resultLine(30));
    EXPECT_EQ(foreign.exitStatus, 30);
}

// The same listener while another thread of its program takes the ring's
// lock all along (as one that submits to the ring does): the kernel leaves
// the registered files out of fdinfo when it cannot take the lock, and the
// fdinfo is read again before the ring is taken to hold nothing. Each run
// must find the allowed program.
TEST_F(EndToEndTest, AListenerKeptOnlyInABusyIoUringIsFoundInEveryRun) {
    if (!startHolder("allowed.bin", {"--uring", "--uring-busy", listenAt(kHttps)})) {
        if (holders.back()->exitStatus == 6) GTEST_SKIP() << "this kernel gives no io_uring";
        FAIL() << "holder did not get ready (exit status " << holders.back()->exitStatus << ")";
    }
    ASSERT_TRUE(ipv4PortHeld(base + kHttps));
    const int kRuns = 200;
    int wrong = 0;
    std::string lastWrong;
    for (int run = 0; run < kRuns; ++run) {
        Outcome allowed = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"});
        if (allowed.exitStatus != 0) {
            ++wrong;
            lastWrong = allowed.out;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << kRuns << " runs; the last: " << lastWrong;
    std::printf("%d runs beside a busy ring: %d refused the allowed program\n", kRuns, wrong);
}

TEST_F(EndToEndTest, RunningShortOfDescriptorsFailsTheReadNeverRefuses) {
    // Four descriptors: standard input, output and error, and one more, which
    // the socket dump and then /proc take; a process's fd folder cannot be
    // opened besides. Not knowing who holds a port is no refusal.
    ASSERT_TRUE(startHolder("allowed.bin", {listenAt(kZel)}));
    // A descriptor that the test itself inherited without close-on-exec (a
    // test runner may leave one) would pass on to portcheck and take its one.
    DIR* own = opendir("/proc/self/fd");
    ASSERT_NE(own, nullptr);
    while (const dirent* entry = readdir(own)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != dirfd(own)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(own);
    SpawnOptions fourDescriptors;
    fourDescriptors.openFileLimit = 4;
    Outcome run = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"}, portcheckBinary(),
                            fourDescriptors);
    EXPECT_EQ(run.out, "\tGetTcpTable2 failed with 4\n" + resultLine(65535));
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.err, "");
}

// ---- IPv6 sockets that hold IPv4 ports ----------------------------------------

struct HeldBy {
    std::string name;
    std::vector<std::string> endpoints;
};

struct IPv6Case {
    const char* what;
    std::vector<HeldBy> holders;  // started in this order
    std::string out;              // the refusal line, empty when the run passes
    int result;
};

// Each case runs portcheck over the usual blocks with allowed.bin allowed.
// Then the kernel judges every port of the blocks: portcheck over that port
// alone, with no program allowed, refuses exactly when an IPv4 listener on
// 0.0.0.0 cannot have the port.
TEST_F(EndToEndTest, IPv6SocketsThatHoldAnIPv4PortAreSeenAndNoOthers) {
    auto on = [this](const char* kind, const char* address, unsigned offset,
                     const char* suffix = "") {
        return std::string(kind) + ":[" + address + "]:" + std::to_string(base + offset) + suffix;
    };
    const IPv6Case cases[] = {
        {"dual-stack listener on ::", {{"intruder", {on("listen", "::", kHttp + 1)}}},
         refusal(base + kHttp + 1, "intruder"), 20},
        {"listener on ::ffff:127.0.0.1",
         {{"intruder", {on("listen", "::ffff:127.0.0.1", kHttps)}}},
         refusal(base + kHttps, "intruder"), 30},
        // Bound and no more: in the dump from Linux 6.8 on; before, the bind
        // probe finds the port taken by nobody it can name.
        {"dual-stack socket bound, not listening", {{"intruder", {on("bind", "::", kZel)}}},
         kernelDumpsBoundSockets()
             ? refusal(base + kZel, "intruder")
             : "Port " + std::to_string(base + kZel) +
                   " blocked by application <unknown>. Cannot install.\n",
         10},
        {"IPv6-only listener and bound socket on ::, listeners on ::1",
         {{"intruder",
           {on("listen", "::", kZel, ",v6only"), on("bind", "::", kHttp, ",v6only"),
            on("listen", "::1", kHttps, ",v6only"), on("listen", "::1", kHttps + 1)}}},
         "", 0},
        {"IPv4 client of an allowed dual-stack listener",
         {{"allowed.bin", {on("listen", "::", kHttp), "pair:127.0.0.1:0"}}}, "", 0},
        {"0.0.0.0 of a dual-stack listener before 127.0.0.1 of an IPv4 one",
         {{"intruder", {listenAt(kZel)}}, {"dual stack", {on("listen", "::", kHttps + 1)}}},
         refusal(base + kHttps + 1, "dual stack"), 30},
        {"IPv4 0.0.0.0 at a lower port before a dual-stack listener",
         {{"dual stack", {on("listen", "::", kHttps)}}, {"intruder", {listenAt(kHttp, "0.0.0.0")}}},
         refusal(base + kHttp, "intruder"), 20},
        {"mapped 127.0.0.1 and IPv4 127.0.0.2: by address",
         {{"intruder", {listenAt(kZel, "127.0.0.2")}},
          {"dual stack", {on("listen", "::ffff:127.0.0.1", kHttps)}}},
         refusal(base + kHttps, "dual stack"), 30},
    };
    const unsigned blockPorts[] = {kZel, kZel + 1, kHttp, kHttp + 1, kHttps, kHttps + 1};
    for (const IPv6Case& c : cases) {
        for (const HeldBy& h : c.holders) ASSERT_TRUE(startHolder(h.name, h.endpoints)) << c.what;
        Outcome run = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"});
        EXPECT_EQ(run.out, c.out + resultLine(c.result)) << c.what;
        EXPECT_EQ(run.exitStatus, c.result) << c.what;
        EXPECT_EQ(run.err, "") << c.what;

        // Ports 20 and 21 of the region are left free for the two other blocks.
        for (unsigned offset : blockPorts) {
            Outcome judged = portcheck(offset, 20, 21, 1, {"nothing allowed"});
            bool held = ipv4PortHeld(base + offset);
            EXPECT_EQ(judged.exitStatus != 0, held)
                << c.what << ": port " << base + offset << (held ? " is held" : " is free")
                << ", portcheck says " << judged.out;
        }
        stopHolders();
    }
}

TEST_F(EndToEndTest, UnprivilegedRunCannotNameRootsDualStackListenerAndRefuses) {
    SpawnOptions asNobodyOptions;
    std::string program, whyNot = runsAsNobody(&asNobodyOptions, &program);
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(copyOnce(portcheckBinary(), program));
    ASSERT_TRUE(startHolder("allowed.bin", {"listen:[::]:" + std::to_string(base + kHttps)}));
    ASSERT_TRUE(ipv4PortHeld(base + kHttps));

    Outcome asRoot = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"}, program);
    EXPECT_EQ(asRoot.out, resultLine(0));
    EXPECT_EQ(asRoot.exitStatus, 0);

    Outcome asNobody =
        portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"}, program, asNobodyOptions);
    EXPECT_EQ(asNobody.out, "Port " + std::to_string(base + kHttps) +
                                " blocked by application <unknown>. Cannot install.\n" +
                                resultLine(30));
    EXPECT_EQ(asNobody.exitStatus, 30);
    EXPECT_EQ(asNobody.err, "");
}

// ---- holders the kernel counts that an earlier build passed over ----------------

// A listener on 127.0.0.1:port, without close-on-exec, at descriptor
// kSharedFd, for holders started next to take over as "fd:N"; -1 when it
// cannot be made.
constexpr int kSharedFd = 200;
int sharedListener(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
              dup2(fd, kSharedFd) == kSharedFd;
    close(fd);
    return ok ? kSharedFd : -1;
}

struct Step {
    std::string name;                // the holder's file name; "" for the shared listener
    std::vector<std::string> args;   // its arguments
    bool asNobody = false;
};

struct KernelJudgedCase {
    const char* what;
    std::vector<Step> steps;  // in this order
    bool portcheckAsNobody;
    std::string line;         // the refusal line with nginx allowed, "" when it passes
};

// Each row of cases that an earlier build answered "free" while the kernel
// refused a server's bind, in a port P of the HTTP block, nginx allowed,
// evil not. Each case has a port of its own (a closed socket without
// SO_REUSEADDR keeps its port for a minute). The kernel judges: portcheck
// over P alone, nothing allowed, refuses exactly when a listener on
// 0.0.0.0:P with SO_REUSEADDR cannot be opened. A port an allowed program
// holds is held for the kernel too, and passes.
TEST_F(EndToEndTest, SharedAndReusePortHoldersAreJudgedByTheKernel) {
    const std::string q = std::to_string(base + 30), shared = "fd:" + std::to_string(kSharedFd);
    auto cases = [&](unsigned offset) {
        const std::string p = std::to_string(base + offset);
        const std::string unknownLine =
            "Port " + p + " blocked by application <unknown>. Cannot install.\n";
        const std::string evilLine = refusal(base + offset, "evil");
        return std::vector<KernelJudgedCase>{
            {"nginx: IPv6-only SO_REUSEPORT listener on [::]:P; evil: dual-stack, SO_REUSEPORT, "
             "bound [::]:P, connected to [::1]:Q",
             {{"nginx", {"listen:[::]:" + p + ",v6only,reuseport", "listen:[::1]:" + q}},
              {"evil", {"connect:[::1]:" + q + ",reuseport,from=" + p}}},
             false, evilLine},
            {"the same, evil first",
             {{"peer", {"listen:[::1]:" + q}},
              {"evil", {"connect:[::1]:" + q + ",reuseport,from=" + p}},
              {"nginx", {"listen:[::]:" + p + ",v6only,reuseport"}}},
             false, evilLine},
            {"evil's dual-stack SO_REUSEPORT listener accepted a [::1] connection and closed; "
             "nginx's IPv6-only SO_REUSEPORT listener on [::]:P",
             {{"evil", {"--close-listeners", "listen:[::]:" + p + ",reuseport,noreuseaddr",
                        "pair:[::1]:0"}},
              {"nginx", {"listen:[::]:" + p + ",v6only,reuseport"}}},
             false, evilLine},
            {"nginx's IPv6-only listener and its own accepted connection: nothing holds IPv4",
             {{"nginx", {"listen:[::]:" + p + ",v6only", "pair:[::1]:0"}}}, false, ""},
            {"the listener made before both; nginx, started first, and evil share it",
             {{"", {}}, {"nginx", {shared}}, {"evil", {shared}}}, false, evilLine},
            {"evil, started first, and nginx share it",
             {{"", {}}, {"evil", {shared}}, {"nginx", {shared}}}, false, evilLine},
            {"nginx alone holds it", {{"", {}}, {"nginx", {shared}}}, false, ""},
            {"root's evil and nobody's nginx share root's listener; portcheck as nobody",
             {{"", {}}, {"evil", {shared}}, {"nginx", {shared}, true}}, true, unknownLine},
            {"nobody's nginx holds root's listener alone; portcheck as nobody",
             {{"", {}}, {"nginx", {shared}, true}}, true, unknownLine},
            {"nobody's nginx holds its own listener; portcheck as nobody",
             {{"nginx", {"listen:127.0.0.1:" + p}, true}}, true, ""},
        };
    };
    SpawnOptions asNobody;
    std::string nobodysPortcheck;
    const std::string whyNotNobody = runsAsNobody(&asNobody, &nobodysPortcheck);
    if (whyNotNobody.empty()) {
        ASSERT_TRUE(copyOnce(portcheckBinary(), nobodysPortcheck));
    }
    const size_t count = cases(0).size();
    for (size_t i = 0; i < count; ++i) {
        const unsigned offset = 12 + static_cast<unsigned>(i);
        const KernelJudgedCase c = cases(offset)[i];
        bool needsNobody = c.portcheckAsNobody;
        for (const Step& step : c.steps) needsNobody = needsNobody || step.asNobody;
        if (needsNobody && !whyNotNobody.empty()) {
            std::printf("skipped: %s: %s\n", c.what, whyNotNobody.c_str());
            continue;
        }
        for (const Step& step : c.steps) {
            if (step.name.empty()) {
                ASSERT_EQ(sharedListener(base + offset), kSharedFd) << c.what;
                continue;
            }
            ASSERT_TRUE(startHolder(step.name, step.args, step.asNobody ? asNobody : SpawnOptions{}))
                << c.what << ": " << step.name;
        }
        close(kSharedFd);
        const std::string program = c.portcheckAsNobody ? nobodysPortcheck : portcheckBinary();
        const SpawnOptions options = c.portcheckAsNobody ? asNobody : SpawnOptions{};
        Outcome run = portcheck(kZel, offset, kHttps, 1, {"nginx"}, program, options);
        const int result = c.line.empty() ? 0 : 20;
        EXPECT_EQ(run.out, c.line + resultLine(result)) << c.what;
        EXPECT_EQ(run.exitStatus, result) << c.what;

        const bool held = ipv4PortHeld(base + offset);
        Outcome judged = portcheck(offset, 30, 31, 1, {"nothing allowed"}, program, options);
        EXPECT_EQ(judged.exitStatus != 0, held)
            << c.what << ": the port is " << (held ? "held" : "free") << ", portcheck says "
            << judged.out;
        stopHolders();
    }
}

TEST_F(EndToEndTest, TooFewArgumentsGiveTheUsageAndMinusOne) {
    const std::string usage =
        std::string("Usage: ") + portcheckBinary() +
        " zel+Port httpPort httpsPort numberOfInstances allowedProgram1 allowedProgram2 ...\n\n"
        "\t the allowedProgram is the file name of the exe, e.g. kq_plom.exe\n ";
    const std::vector<std::string> cases[] = {
        {portcheckBinary()},
        {portcheckBinary(), "8000", "8080", "8443", "4"},
    };
    for (const std::vector<std::string>& args : cases) {
        Outcome run = runToEnd(args, {}, 20000);
        EXPECT_EQ(run.out, usage) << args.size() << " arguments";
        EXPECT_EQ(run.exitStatus, 255) << "-1 in the low 8 bits";
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(EndToEndTest, OverlappingBlocksEndSilentlyBeforeAnyScan) {
    // A foreign listener in the blocks, never reached.
    ASSERT_TRUE(startHolder("intruder", {listenAt(0)}));
    const struct {
        unsigned zel, http, https;
        int result;
    } cases[] = {
        {0, 1, 8, 1},  // zel+ 0-1 and HTTP 1-2
        {0, 8, 1, 2},  // zel+ 0-1 and HTTPS 1-2
        {8, 0, 1, 3},  // HTTP 0-1 and HTTPS 1-2
    };
    for (const auto& c : cases) {
        Outcome run = portcheck(c.zel, c.http, c.https, kInstances, {"allowed.bin"});
        EXPECT_EQ(run.out, "") << c.result;
        EXPECT_EQ(run.exitStatus, c.result);
        EXPECT_EQ(run.err, "") << c.result;
    }
}

}  // namespace

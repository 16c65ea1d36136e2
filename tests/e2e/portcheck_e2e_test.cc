// The built portcheck against real endpoints of this machine: loopback
// listeners and connections held by copies of the holder program, started
// under chosen file names in a port region found free at run time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "copy_executable.h"

#ifndef PORTCHECK_PATH
#error "PORTCHECK_PATH names the portcheck program under test"
#endif
#ifndef HOLDER_PATH
#error "HOLDER_PATH names the holder program"
#endif

extern char** environ;

namespace {

// ---- processes ------------------------------------------------------------

// Starts argv[0] with the given descriptors as its standard input, output
// and error; -1 gives it /dev/null there. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
        }
    }
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

long long millisecondsNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Reads the two descriptors until both end, for at most timeoutMs. False
// on time out.
bool readUntilEnd(int outFd, int errFd, std::string* out, std::string* err, int timeoutMs) {
    long long deadline = millisecondsNow() + timeoutMs;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open = 2;
    while (open > 0) {
        long long left = deadline - millisecondsNow();
        if (left <= 0) return false;
        int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// The first line that comes on fd, within timeoutMs; what came when none did.
std::string readLine(int fd, int timeoutMs) {
    long long deadline = millisecondsNow() + timeoutMs;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        long long left = deadline - millisecondsNow();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)) break;
        if (p.revents == 0) continue;
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
        if (got > 0) line.append(buffer, static_cast<size_t>(got));
    }
    return line;
}

struct RunResult {
    int status;  // exit status, or 1000 + signal, or -1 when it could not run
    std::string out;
    std::string err;
};

// Runs args to its end, with its output and error captured.
RunResult runToEnd(const std::vector<std::string>& args) {
    RunResult run{-1, "", ""};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    pid_t pid = spawn(args, -1, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    if (pid > 0) {
        if (!readUntilEnd(out[0], err[0], &run.out, &run.err, 20000)) {
            kill(pid, SIGKILL);
            run.err += "[timed out, killed]";
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    close(out[0]);
    close(err[0]);
    return run;
}

// ---- files ------------------------------------------------------------------

// A copy already there is kept.
bool copyOnce(const std::string& from, const std::string& path) {
    return access(path.c_str(), X_OK) == 0 || copyExecutable(from, path);
}

int removeEntry(const char* path, const struct stat*, int kind, FTW*) {
    return kind == FTW_DP ? rmdir(path) : unlink(path);
}

// ---- a free port region -----------------------------------------------------

// Local ports of every IPv4 and IPv6 TCP socket of the machine.
std::set<unsigned> portsInUse() {
    std::set<unsigned> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = std::fopen(table, "re");
        if (f == nullptr) continue;
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned port;
            // "  12: 0100007F:4E21 ..." (an IPv6 address is 32 digits long)
            if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x", &port) == 1) ports.insert(port);
        }
        std::fclose(f);
    }
    return ports;
}

bool bindable(const char* address, unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

constexpr unsigned kRegionWidth = 32;
// Regions start 16 ports below a multiple of 256, so that the port at
// offset 16 has a low byte of 0: read as raw bytes in network order, it
// would sort before the port at offset 15.
constexpr unsigned kRegionAlignment = 256, kRegionOffset = 256 - 16;

// The first port of kRegionWidth ports, in 20000-32000 and outside the
// kernel's ephemeral range, that no socket of the machine uses; 0 when there
// is none. The search starts at a place picked by pid, so that test
// processes running side by side look in different places.
unsigned findFreeRegion() {
    unsigned ephemeralLow = 32768, ephemeralHigh = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (std::fscanf(f, "%u %u", &ephemeralLow, &ephemeralHigh) != 2) {
            ephemeralLow = 32768;
            ephemeralHigh = 60999;
        }
        std::fclose(f);
    }
    const std::set<unsigned> used = portsInUse();
    const unsigned first = 79 * kRegionAlignment + kRegionOffset;  // 20464
    const unsigned count = (32000 - first) / kRegionAlignment;
    for (unsigned i = 0; i < count; ++i) {
        unsigned base = first + (static_cast<unsigned>(getpid()) + i) % count * kRegionAlignment;
        unsigned last = base + kRegionWidth - 1;
        if (last >= ephemeralLow && base <= ephemeralHigh) continue;
        bool free = true;
        for (unsigned port = base; free && port <= last; ++port) {
            free = used.count(port) == 0 && bindable("127.0.0.1", port) &&
                   bindable("127.0.0.2", port) && bindable("127.0.1.1", port);
        }
        if (free) return base;
    }
    return 0;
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
        base = findFreeRegion();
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
                                         const std::vector<std::string>& endpoints) {
        std::string path = dir + "/" + name;
        if (!copyOnce(HOLDER_PATH, path)) {
            return testing::AssertionFailure() << "cannot copy the holder to " << path;
        }
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0) return testing::AssertionFailure() << "pipe";
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return testing::AssertionFailure() << "pipe";
        }
        std::vector<std::string> args{path};
        args.insert(args.end(), endpoints.begin(), endpoints.end());
        pid_t pid = spawn(args, input[0], output[1], STDERR_FILENO);
        close(input[0]);
        close(output[1]);
        if (pid < 0) {
            close(input[1]);
            close(output[0]);
            return testing::AssertionFailure() << "cannot start " << path;
        }
        holders.push_back({pid, input[1]});

        std::string said = readLine(output[0], 10000);
        close(output[0]);
        if (said != "ready\n") {
            return testing::AssertionFailure() << "holder '" << name << "' did not get ready";
        }
        return testing::AssertionSuccess();
    }

    void stopHolders() {
        for (const Holder& h : holders) {
            kill(h.pid, SIGKILL);
            waitpid(h.pid, nullptr, 0);
            close(h.input);
        }
        holders.clear();
    }

    std::string at(unsigned offset, const char* address = "127.0.0.1") const {
        return std::string(address) + ":" + std::to_string(base + offset);
    }

    std::string listenAt(unsigned offset, const char* address = "127.0.0.1") const {
        return "listen:" + at(offset, address);
    }

    // portcheck with the block bases given as offsets into the region.
    RunResult portcheck(unsigned zel, unsigned http, unsigned https, unsigned instances,
                  const std::vector<std::string>& allowed,
                  const std::string& program = PORTCHECK_PATH,
                  const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> args(prefix);
        args.push_back(program);
        for (unsigned n : {base + zel, base + http, base + https, instances}) {
            args.push_back(std::to_string(n));
        }
        args.insert(args.end(), allowed.begin(), allowed.end());
        return runToEnd(args);
    }

    struct Holder {
        pid_t pid;
        int input;
    };
    std::string dir;
    unsigned base = 0;
    std::vector<Holder> holders;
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
        RunResult run = portcheck(kZel, kHttp, kHttps, kInstances, c.allowed);
        EXPECT_EQ(run.out, refusal(base + c.offset, c.holderName) + resultLine(c.result)) << c.what;
        EXPECT_EQ(run.status, c.result) << c.what;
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
        RunResult run = portcheck(kZel, kHttp, kHttps, kInstances, c.allowed);
        EXPECT_EQ(run.out, resultLine(0)) << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        stopHolders();
    }
}

TEST_F(EndToEndTest, RemotePortOfAConnectionIsNotChecked) {
    // The intruder's end has an ephemeral local port, outside the region,
    // and a remote port in the HTTP block.
    ASSERT_TRUE(startHolder("allowed.bin", {listenAt(kHttp)}));
    ASSERT_TRUE(startHolder("intruder", {"connect:" + at(kHttp)}));
    RunResult run = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"});
    EXPECT_EQ(run.out, resultLine(0));
    EXPECT_EQ(run.status, 0);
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
        RunResult run = portcheck(c.zel, c.http, c.https, kInstances, {"allowed.bin"});
        EXPECT_EQ(run.out, refusal(base + c.winnerOffset, c.winner) + resultLine(c.result))
            << c.what;
        EXPECT_EQ(run.status, c.result) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        stopHolders();
    }
}

TEST_F(EndToEndTest, UnprivilegedRunCannotNameRootsListenerAndRefuses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a listener that nobody cannot name";
    const char* setpriv = nullptr;
    for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        if (access(path, X_OK) == 0) setpriv = path;
    }
    if (setpriv == nullptr) GTEST_SKIP() << "setpriv (util-linux) is not installed";

    // nobody may not reach the build tree; it runs a copy from the open
    // temporary folder.
    std::string program = dir + "/portcheck";
    ASSERT_TRUE(copyOnce(PORTCHECK_PATH, program));
    ASSERT_TRUE(startHolder("allowed.bin", {listenAt(kZel)}));

    RunResult asRoot = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"}, program);
    EXPECT_EQ(asRoot.out, resultLine(0));
    EXPECT_EQ(asRoot.status, 0);

    RunResult asNobody = portcheck(kZel, kHttp, kHttps, kInstances, {"allowed.bin"}, program,
                             {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_EQ(asNobody.out, "Port " + std::to_string(base + kZel) +
                                " blocked by application <unknown>. Cannot install.\n" +
                                resultLine(10));
    EXPECT_EQ(asNobody.status, 10);
    EXPECT_EQ(asNobody.err, "");
}

TEST_F(EndToEndTest, TooFewArgumentsGiveTheUsageAndMinusOne) {
    const std::string usage =
        std::string("Usage: ") + PORTCHECK_PATH +
        " zel+Port httpPort httpsPort numberOfInstances allowedProgram1 allowedProgram2 ...\n\n"
        "\t the allowedProgram is the file name of the exe, e.g. kq_plom.exe\n ";
    const std::vector<std::string> cases[] = {
        {PORTCHECK_PATH},
        {PORTCHECK_PATH, "8000", "8080", "8443", "4"},
    };
    for (const std::vector<std::string>& args : cases) {
        RunResult run = runToEnd(args);
        EXPECT_EQ(run.out, usage) << args.size() << " arguments";
        EXPECT_EQ(run.status, 255) << "-1 in the low 8 bits";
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
        RunResult run = portcheck(c.zel, c.http, c.https, kInstances, {"allowed.bin"});
        EXPECT_EQ(run.out, "") << c.result;
        EXPECT_EQ(run.status, c.result);
        EXPECT_EQ(run.err, "") << c.result;
    }
}

}  // namespace

// The walk of /proc that finds each socket's holders, on this machine: a
// directory whose process ends or that cannot be read, holders that only
// their threads show, pids given again, and running out of descriptors on
// the way.

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "as_nobody.h"
#include "block_table_reader.h"
#include "holder_process.h"
#include "machine_ports.h"
#include "linux/process_names.h"
#include "linux/procfs.h"
#include "namespaces.h"

#ifndef HOLDER_BINARY
#error "HOLDER_BINARY names the holder program"
#endif

namespace {

using namespace linux_platform;

// The holders of the listener on 127.0.0.1:port as "pid pid ...", "" when
// it has none, "several rows" when it is not alone.
std::string listenerHolders(const TableRead& table, unsigned port) {
    std::vector<TableRow> rows = rowsAt(table.rows, INADDR_LOOPBACK, static_cast<uint16_t>(port));
    if (rows.size() > 1) return "several rows";
    if (!table.read) return std::string("not read: ") + table.failure.step;
    std::string pids;
    for (const TableRow& row : rows) {
        for (const TableOwner& owner : row.owners) {
            pids += (pids.empty() ? "" : " ") + std::to_string(owner.pid);
        }
    }
    return pids;
}

std::string listenerHolders(unsigned port) {
    return listenerHolders(readTable(blocksOf(static_cast<uint16_t>(port))), port);
}

// ---- reading a directory to its end ---------------------------------------------

// The entries of an open directory.
int entriesOf(int directory, std::set<std::string>* names) {
    DirentBuffer<4096> buffer;
    return forEachEntry(directory, buffer, [&](const char* name) { names->insert(name); });
}

TEST(ForEachEntryTest, TheDirectoryOfAProcessThatEndedIsReadAsEmpty) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    const std::string path = "/proc/" + std::to_string(child) + "/fd";
    int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int openError = errno;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_GE(directory, 0) << std::strerror(openError);
    // The kernel answers ENOENT for it now: the process is gone, not the reader.
    std::set<std::string> seen;
    EXPECT_EQ(entriesOf(directory, &seen), 0);
    close(directory);
    EXPECT_TRUE(seen.empty()) << seen.size() << " entries";
}

TEST(ForEachEntryTest, AFailedReadGivesItsErrno) {
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    std::set<std::string> seen;
    EXPECT_EQ(entriesOf(pipeEnds[0], &seen), ENOTDIR);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// The one rule for what an errno under /proc says.
TEST(ProcAnswerTest, EndedHiddenOrAFailureOfTheReader) {
    const struct {
        int error;
        ProcAnswer answer;
    } cases[] = {
        {ENOENT, kProcessEnded},    {ESRCH, kProcessEnded},      {EACCES, kProcessHidden},
        {EPERM, kProcessHidden},    {EMFILE, kProcReadFailed},   {ENFILE, kProcReadFailed},
        {ENOMEM, kProcReadFailed},  {EIO, kProcReadFailed},
    };
    for (const auto& c : cases) EXPECT_EQ(procAnswerOf(c.error), c.answer) << c.error;
}

// ---- holders that only their threads show ----------------------------------------

// kcmp answers EPERM from here on, as under a container runtime's default
// seccomp filter.
bool refuseKcmp() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kcmp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The holders of the listener on 127.0.0.1:port as a forked child of the
// test sees them after prepare.
std::string listenerHoldersFromChild(unsigned port, bool (*prepare)()) {
    return inChild([port, prepare]() -> std::string {
        return prepare() ? listenerHolders(port) : "cannot prepare";
    });
}

// The holders of the listener on 127.0.0.1:port as seen from a child pid
// namespace that still has this /proc (a container sharing the host's
// /proc): pid 1 there reads the table.
std::string listenerHoldersFromPidNamespace(unsigned port) {
    return inChild([port]() -> std::string {
        if (unshare(CLONE_NEWPID) != 0) return "no pid namespace";
        return inChild([port]() -> std::string {
            return getpid() == 1 ? listenerHolders(port) : "not pid 1";
        });
    });
}

// A process whose main thread ended with pthread_exit while another runs (a
// zombie leader: /proc/<pid>/fd lists nothing), one whose second thread took
// a descriptor table of its own, and both at once. The holder is the
// process; also when kcmp cannot tell which threads share a table and every
// thread's table is read.
TEST(ThreadHolderTest, ASocketHeldOnlyThroughAThreadIsHeldByItsProcess) {
    const struct {
        const char* what;
        std::vector<std::string> modes;
    } cases[] = {
        {"the main thread has ended", {"--exit-leader"}},
        {"a thread with a table of its own", {"--private-fds"}},
        {"both", {"--exit-leader", "--private-fds"}},
    };
    for (const auto& c : cases) {
        HolderProcess holder;
        std::vector<std::string> args = c.modes;
        for (const char* more : {"--lifetime", "60", "listen:127.0.0.1:0"}) args.push_back(more);
        ASSERT_TRUE(holder.start(HOLDER_BINARY, args)) << c.what << ": " << holder.exitStatus;
        const std::string pid = std::to_string(holder.pid());
        const unsigned port = holder.ports.at(0);
        TableRead table = readTable(blocksOf(static_cast<uint16_t>(port)));
        EXPECT_EQ(listenerHolders(table, port), pid) << c.what;
        ASSERT_EQ(table.rows.size(), 1u) << c.what;
        EXPECT_EQ(table.rows[0].owners.at(0).name, "test_holder") << c.what;
        EXPECT_EQ(listenerHoldersFromChild(port, refuseKcmp), pid) << c.what << ", kcmp refused";
        if (geteuid() == 0) {
            EXPECT_EQ(listenerHoldersFromPidNamespace(port), pid)
                << c.what << ", from a child pid namespace with this /proc";
        }
    }
}

// Run by an ordinary user, the walk reads that user's processes and their
// threads and no one else's: a holder of its own that keeps its socket in a
// thread's table is found, root's is not and is held by an unknown owner
// (pid 0: never another process, never a failed read).
TEST(ThreadHolderTest, AnUnprivilegedRunFindsItsOwnUsersThreadHoldersOnly) {
    std::string whyNot = whyNotAsNobody();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    ProgramFolder folder;
    const std::string holderCopy = folder.copyOf(HOLDER_BINARY, "holder");
    ASSERT_NE(holderCopy, "");
    const std::vector<std::string> args = {"--private-fds", "--exit-leader", "--lifetime", "60",
                                           "listen:127.0.0.1:0"};
    HolderProcess nobodys, roots;
    ASSERT_TRUE(nobodys.start(holderCopy, args, nobodyOptions()));
    ASSERT_TRUE(roots.start(holderCopy, args));
    EXPECT_EQ(listenerHoldersFromChild(nobodys.ports.at(0), becomeNobody),
              std::to_string(nobodys.pid()));
    EXPECT_EQ(listenerHoldersFromChild(roots.ports.at(0), becomeNobody), "0");
}

// ---- a holder out of sight beside one in sight -------------------------------

// A listener on 127.0.0.1 that this test process holds, where every walk
// sees it, and that children inherit; -1 when it cannot be made.
int inheritableListener(unsigned* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int on = 1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return listener;
}

// This process's listener, inherited by a holder that keeps it only where
// no /proc/<pid>/fd shows it: in a thread's own table, through a thread
// whose main thread has ended, among an io_uring's registered files. Both
// are its holders, this process first (it started first); once this process
// has closed its copy, the kernel's bind says the holder still holds the
// port.
TEST(HiddenHolderTest, AHolderOutOfSightBesideOneInSightIsFound) {
    const struct {
        const char* what;
        const char* mode;
    } cases[] = {
        {"a thread's own table", "--private-fds"},
        {"the main thread has ended", "--exit-leader"},
        {"io_uring registered files", "--uring"},
    };
    for (const auto& c : cases) {
        unsigned port = 0;
        int listener = inheritableListener(&port);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        HolderProcess holder;
        bool started = holder.start(HOLDER_BINARY, {c.mode, "--lifetime", "60",
                                                    "fd:" + std::to_string(listener)});
        if (!started && holder.exitStatus == 6) {
            close(listener);
            continue;  // no io_uring in this kernel
        }
        ASSERT_TRUE(started) << c.what << ": " << holder.exitStatus;
        EXPECT_EQ(listenerHolders(port),
                  std::to_string(getpid()) + " " + std::to_string(holder.pid()))
            << c.what;
        close(listener);
        EXPECT_TRUE(ipv4PortHeld(port)) << c.what << ": the holder does not hold it";
        EXPECT_EQ(listenerHolders(port), std::to_string(holder.pid())) << c.what << ", alone";
    }
}

// Run in a pid namespace of its own with its own /proc, the walk sees the
// child that holds the listener, not this process (outside it), which holds
// it as well: the holders end with the unknown one, never the child alone.
TEST(HiddenHolderTest, ProcessesOutsideThePidNamespaceMayHoldEverySocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace of its own";
    unsigned port = 0;
    int listener = inheritableListener(&port);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    std::string said = inChild([port, listener]() -> std::string {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            return std::string("skip: no pid namespace: ") + std::strerror(errno);
        }
        return inChild([port, listener]() -> std::string {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                return std::string("skip: cannot mount a /proc of its own: ") +
                       std::strerror(errno);
            }
            std::string holders = listenerHolders(port);
            if (holders != "1 0") return "holders " + holders + ", not 1 and the unknown one";
            close(listener);
            return ipv4PortHeld(port) ? "" : "the kernel: nothing outside holds it";
        });
    });
    close(listener);
    if (said.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << said.substr(6);
    EXPECT_EQ(said, "");
}

// An unprivileged run on a /proc mounted with hidepid=2 is not shown root's
// processes at all: root's listener, which nobody's holder inherited, has
// that holder and the unknown one, never nobody's holder alone.
TEST(HiddenHolderTest, UnderHidepidAnotherUsersSocketMayHaveHoldersOutOfSight) {
    std::string whyNot = whyNotAsNobody();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    ProgramFolder folder;
    const std::string holderCopy = folder.copyOf(HOLDER_BINARY, "holder");
    ASSERT_NE(holderCopy, "");
    unsigned port = 0;
    int listener = inheritableListener(&port);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    HolderProcess nobodys;
    ASSERT_TRUE(nobodys.start(holderCopy, {"--lifetime", "60", "fd:" + std::to_string(listener)},
                              nobodyOptions()));
    const pid_t holder = nobodys.pid();
    std::string said = inChild([port, holder]() -> std::string {
        // From Linux 5.8 each mount of proc has options of its own; before,
        // this mount would change those of the machine's /proc.
        if (access("/proc/self/ns/time", F_OK) != 0) return "skip: a kernel before 5.8";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
            return std::string("skip: cannot mount /proc with hidepid=2: ") + std::strerror(errno);
        }
        if (!becomeNobody()) return "cannot become nobody";
        // Nobody's holders all show (the holder, and whatever started it
        // for nobody and still keeps the descriptor); root's do not.
        std::string holders = " " + listenerHolders(port) + " ";
        bool seen = holders.find(" " + std::to_string(holder) + " ") != std::string::npos;
        bool unknownLast = holders.size() >= 3 && holders.compare(holders.size() - 3, 3, " 0 ") == 0;
        return seen && unknownLast ? "" : "holders" + holders;
    });
    if (said.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << said.substr(6);
    EXPECT_EQ(said, "");
    nobodys.stop();
    EXPECT_TRUE(ipv4PortHeld(port)) << "the kernel: root's process does not hold it";
    close(listener);
}

// ---- pids given again -----------------------------------------------------------

// A child that holds what it inherited until it is killed; it runs
// program when one is given (so that it has a name of its own).
pid_t forkWithPid(pid_t pid, const char* program = nullptr) {
    if (!writeProcSys("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1))) return -1;
    pid_t child = fork();
    if (child == 0) {
        if (program != nullptr) execl(program, program, "60", static_cast<char*>(nullptr));
        pause();
        _exit(0);
    }
    return child;
}

// In a pid namespace of its own with its own /proc, where ns_last_pid picks
// each child's pid: a socket shared by an older process with a high pid and
// a younger one with a low pid (as after pids wrap around) has the older as
// its first holder; once that one has ended and its pid is given to another
// program, the fd folder the walk found it through names nothing.
TEST(PidReuseTest, TheOldestHolderComesFirstAndAGivenAgainPidHasNoName) {
    std::string failed = inChild([]() -> std::string {
        if (geteuid() != 0) return "skip: needs root for a pid namespace of its own";
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            return std::string("skip: no pid namespace: ") + std::strerror(errno);
        }
        return inChild([]() -> std::string {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                return std::string("skip: cannot mount a /proc of its own: ") +
                       std::strerror(errno);
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof a;
            int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                listen(listener, 4) != 0 ||
                getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
                return "no listener";
            }
            const uint16_t port = ntohs(a.sin_port);
            // Start times count in clock ticks: the younger starts ticks later.
            pid_t older = forkWithPid(500);
            usleep(50 * 1000);
            pid_t younger = forkWithPid(100);
            close(listener);
            std::string said;
            TableRead table = readTable(blocksOf(port));
            if (older != 500 || younger != 100) {
                said = "ns_last_pid did not give the pids asked for";
            } else if (listenerHolders(table, port) != "500 100 0") {
                // The processes outside this pid namespace may hold it as
                // well: an unknown holder last.
                said = "holders " + listenerHolders(table, port) + ", not 500, 100, unknown";
            } else {
                const TableOwner first = table.rows[0].owners[0];
                // The folder the walk names a holder through, opened while
                // it runs.
                int fds = open("/proc/500/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                char name[kProcessNameSize] = "";
                if (fds >= 0) nameProcessThroughFds(fds, first.pid, name, sizeof name);
                if (std::string(name) != first.name || first.name.empty()) {
                    said = "the owner is not named alike while it runs";
                }
                kill(older, SIGKILL);
                waitpid(older, nullptr, 0);
                pid_t newcomer = forkWithPid(500, "/bin/sleep");
                usleep(100 * 1000);  // the exec done
                std::memset(name, 'x', sizeof name - 1);
                if (fds >= 0) nameProcessThroughFds(fds, first.pid, name, sizeof name);
                if (fds >= 0) close(fds);
                if (newcomer != 500) {
                    said = "pid 500 was not given again";
                } else if (name[0] != '\0') {
                    said = std::string("pid 500, now another program's, is named '") + name + "'";
                }
                if (newcomer > 0) kill(newcomer, SIGKILL);
            }
            if (older > 0) kill(older, SIGKILL);
            if (younger > 0) kill(younger, SIGKILL);
            while (wait(nullptr) > 0) {
            }
            return said;
        });
    });
    if (failed.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << failed.substr(6);
    EXPECT_EQ(failed, "");
}

// ---- running out of descriptors ----------------------------------------------

// Holds every descriptor the open-file limit leaves but free, with the soft
// limit lowered to a few above the lowest descriptor free now; gives all
// back at the end.
class FewDescriptorsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(lowestFree, 0);
        close(lowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree + 64);
        ASSERT_LE(lowered.rlim_cur, saved.rlim_cur);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        limited = true;
    }

    void TearDown() override {
        for (int fd : filler) close(fd);
        if (limited) setrlimit(RLIMIT_NOFILE, &saved);
    }

    // Takes descriptors until none is left, then gives back free of them.
    void leaveFree(int free) {
        for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        for (int i = 0; i < free; ++i) {
            close(filler.back());
            filler.pop_back();
        }
    }

    rlimit saved = {};
    bool limited = false;
    std::vector<int> filler;
};

// Short of descriptors, the dump takes one and gives it back; /proc then
// takes it and a process's fd folder cannot be opened: the read fails with
// kTooManyOpenFiles, and says it was EMFILE at a fd folder, where it once
// took the process for gone and refused its port as held by an unknown
// program. Given four, the walk and the look into threads' tables (a
// process's folder, its tasks, a thread's fd folder) need no more: the
// holder is named through its fd folder.
TEST_F(FewDescriptorsTest, NoDescriptorForAProcessFailsTheReadAndSaysWhere) {
    HolderProcess holder;
    ASSERT_TRUE(holder.start(HOLDER_BINARY, {"listen:127.0.0.1:0"}));
    const PortBlocks blocks = blocksOf(static_cast<uint16_t>(holder.ports.at(0)));

    leaveFree(1);
    TableRead table = readTable(blocks);
    for (int fd : filler) close(fd);
    filler.clear();
    EXPECT_FALSE(table.read);
    EXPECT_EQ(table.failure.code, 4u);
    EXPECT_EQ(table.failure.error, EMFILE);
    EXPECT_STREQ(table.failure.step, "open a fd folder");

    leaveFree(4);
    table = readTable(blocks);
    for (int fd : filler) close(fd);
    filler.clear();
    ASSERT_TRUE(table.read) << table.failure.step;
    ASSERT_EQ(table.rows.size(), 1u);
    ASSERT_EQ(table.rows[0].owners.size(), 1u);
    EXPECT_EQ(table.rows[0].owners[0].name, "test_holder");
}

}  // namespace

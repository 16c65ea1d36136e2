// The walk of /proc that finds each socket's owner, on this machine: a
// directory whose process ends or that cannot be read, owners that only
// their threads show, and running out of descriptors on the way.

#include "linux/parsers.h"
#include "linux/procfs.h"

#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "copy_executable.h"
#include "namespaces.h"

#ifndef HOLDER_BINARY
#error "HOLDER_BINARY names the holder program"
#endif

namespace {

using namespace linux_platform;

// ---- the table ----------------------------------------------------------------

// The table asked for the way the scan asks: the size, then the table.
ULONG readTable(std::vector<MIB_TCPROW2>* rows) {
    ULONG size = 0;
    ULONG answer = GetTcpTable2(nullptr, &size, TRUE);
    if (answer != ERROR_INSUFFICIENT_BUFFER) return answer;
    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
    auto* table = reinterpret_cast<MIB_TCPTABLE2*>(buffer.data());
    answer = GetTcpTable2(table, &size, TRUE);
    if (answer == NO_ERROR) rows->assign(table->table, table->table + table->dwNumEntries);
    return answer;
}

// The owner of the listener on 127.0.0.1:port; 0 when there is none, 1 when
// there are several.
DWORD listenerOwner(const std::vector<MIB_TCPROW2>& rows, unsigned port) {
    DWORD owner = 0;
    int found = 0;
    for (const MIB_TCPROW2& row : rows) {
        if (row.dwState == MIB_TCP_STATE_LISTEN && row.dwLocalAddr == htonl(INADDR_LOOPBACK) &&
            row.dwLocalPort == htons(static_cast<uint16_t>(port))) {
            owner = row.dwOwningPid;
            ++found;
        }
    }
    return found > 1 ? 1 : owner;
}

// A holder started for one test, killed and reaped when it goes.
struct Holder {
    Child child;
    std::vector<unsigned> ports;
    int exitStatus = -1;

    ~Holder() { killChild(&child); }
    bool start(std::vector<std::string> args) {
        args.insert(args.begin(), HOLDER_BINARY);
        return startHolder(args, &child, &ports, &exitStatus, 20000);
    }
};

// ---- reading a directory to its end ---------------------------------------------

// The entries of an open directory, read with a buffer of bufferSize.
int entriesOf(int directory, size_t bufferSize, std::set<std::string>* names) {
    std::vector<char> buffer(bufferSize);
    return forEachEntry(directory, buffer.data(), buffer.size(),
                        [&](const char* name) { names->insert(name); });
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
    EXPECT_EQ(entriesOf(directory, 4096, &seen), 0);
    close(directory);
    EXPECT_TRUE(seen.empty()) << seen.size() << " entries";
}

TEST(ForEachEntryTest, AFailedReadGivesItsErrno) {
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    std::set<std::string> seen;
    EXPECT_EQ(entriesOf(pipeEnds[0], 4096, &seen), ENOTDIR);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// ---- owners that only their threads show ----------------------------------------

const uid_t kNobody = 65534;  // user nobody, group nogroup

bool becomeNobody() {
    return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(kNobody, kNobody, kNobody) == 0;
}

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

// The owner of the listener on 127.0.0.1:port as a forked child of the test
// sees it after prepare; 1 when the child could not tell.
DWORD listenerOwnerFromChild(unsigned port, bool (*prepare)()) {
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        DWORD owner = 1;
        std::vector<MIB_TCPROW2> rows;
        if (prepare() && readTable(&rows) == NO_ERROR) owner = listenerOwner(rows, port);
        _exit(write(answer[1], &owner, sizeof owner) == sizeof owner ? 0 : 1);
    }
    close(answer[1]);
    DWORD owner = 1;
    if (child < 0 || read(answer[0], &owner, sizeof owner) != sizeof owner) owner = 1;
    close(answer[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return owner;
}

// The owner of the listener on 127.0.0.1:port as seen from a child pid
// namespace that still has this /proc (a container sharing the host's
// /proc): pid 1 there reads the table. 1 when it could not tell; 0 when
// this machine has no pid namespaces for us.
DWORD listenerOwnerFromPidNamespace(unsigned port) {
    std::string said = inChild([port]() -> std::string {
        if (unshare(CLONE_NEWPID) != 0) return "0";
        return inChild([port]() -> std::string {
            std::vector<MIB_TCPROW2> rows;
            if (getpid() != 1 || readTable(&rows) != NO_ERROR) return "1";
            return std::to_string(listenerOwner(rows, port));
        });
    });
    char* end = nullptr;
    unsigned long owner = std::strtoul(said.c_str(), &end, 10);
    return said.empty() || *end != '\0' ? 1 : static_cast<DWORD>(owner);
}

// The port of a holder's ready line.
bool readyPort(Child* holder, unsigned* port) {
    std::string line;
    return readLine(holder, &line, 20000) && std::sscanf(line.c_str(), "ready %u", port) == 1;
}

// A process whose main thread ended with pthread_exit while another runs (a
// zombie leader: /proc/<pid>/fd lists nothing), one whose second thread took
// a descriptor table of its own, and both at once. The owner is the process;
// also when kcmp cannot tell which threads share a table and every thread's
// table is read.
TEST(ThreadOwnerTest, ASocketHeldOnlyThroughAThreadBelongsToItsProcess) {
    const struct {
        const char* what;
        std::vector<std::string> modes;
    } cases[] = {
        {"the main thread has ended", {"--exit-leader"}},
        {"a thread with a table of its own", {"--private-fds"}},
        {"both", {"--exit-leader", "--private-fds"}},
    };
    for (const auto& c : cases) {
        Holder holder;
        std::vector<std::string> args = c.modes;
        args.push_back("--lifetime");
        args.push_back("60");
        args.push_back("listen:127.0.0.1:0");
        ASSERT_TRUE(holder.start(args)) << c.what << ": exit status " << holder.exitStatus;
        const DWORD pid = static_cast<DWORD>(holder.child.pid);
        std::vector<MIB_TCPROW2> rows;
        ASSERT_EQ(readTable(&rows), NO_ERROR) << c.what;
        EXPECT_EQ(listenerOwner(rows, holder.ports.at(0)), pid) << c.what;
        EXPECT_EQ(listenerOwnerFromChild(holder.ports.at(0), refuseKcmp), pid)
            << c.what << ", kcmp refused";
        if (geteuid() == 0) {
            EXPECT_EQ(listenerOwnerFromPidNamespace(holder.ports.at(0)), pid)
                << c.what << ", from a child pid namespace with this /proc";
        }
    }
}

// Run by an ordinary user, the walk reads that user's processes and their
// threads and no one else's: a holder of its own that keeps its socket in a
// thread's table is found, root's is not and stays unknown (never given to
// another process, never a failed read).
TEST(ThreadOwnerTest, AnUnprivilegedRunFindsItsOwnUsersThreadOwnersOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as two users";
    char pattern[] = "/tmp/portcheck-threads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string holderCopy = dir + "/holder";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(copyExecutable(HOLDER_BINARY, holderCopy));

    SpawnOptions asNobody;
    asNobody.switchUser = true;
    asNobody.uid = kNobody;
    asNobody.gid = kNobody;
    const std::vector<std::string> args = {holderCopy, "--private-fds", "--exit-leader",
                                           "--lifetime", "60", "listen:127.0.0.1:0"};
    Child nobodys, roots;
    unsigned nobodysPort = 0, rootsPort = 0;
    bool started = startChild(args, &nobodys, asNobody) && readyPort(&nobodys, &nobodysPort) &&
                   startChild(args, &roots) && readyPort(&roots, &rootsPort);
    const DWORD nobodysPid = static_cast<DWORD>(nobodys.pid);
    DWORD nobodysOwner = started ? listenerOwnerFromChild(nobodysPort, becomeNobody) : 1;
    DWORD rootsOwner = started ? listenerOwnerFromChild(rootsPort, becomeNobody) : 1;
    killChild(&nobodys);
    killChild(&roots);
    unlink(holderCopy.c_str());
    rmdir(dir.c_str());

    ASSERT_TRUE(started);
    EXPECT_EQ(nobodysOwner, nobodysPid);
    EXPECT_EQ(rootsOwner, kUnknownOwnerPid);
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

// The name the process list gives pid; "" when it has none.
std::string listedName(uint32_t pid) {
    std::string name = "(not listed)";
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return name;
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) name = entry.szExeFile;
    }
    CloseHandle(snapshot);
    return name;
}

// In a pid namespace of its own with its own /proc, where ns_last_pid picks
// each child's pid: a socket shared by an older process with a high pid and
// a younger one with a low pid (as after pids wrap around) belongs to the
// older; once the owner has ended and its pid is given to another program,
// the process list does not name that pid.
TEST(PidReuseTest, TheOwnerIsTheOldestHolderAndAGivenAgainPidHasNoName) {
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
            const unsigned port = ntohs(a.sin_port);
            // Start times count in clock ticks: the younger starts ticks later.
            pid_t older = forkWithPid(500);
            usleep(50 * 1000);
            pid_t younger = forkWithPid(100);
            close(listener);
            std::string said;
            std::vector<MIB_TCPROW2> rows;
            if (older != 500 || younger != 100) {
                said = "ns_last_pid did not give the pids asked for";
            } else if (readTable(&rows) != NO_ERROR) {
                said = "the table is not read";
            } else if (listenerOwner(rows, port) != 500) {
                said = "owner " + std::to_string(listenerOwner(rows, port)) + ", not the older 500";
            } else if (listedName(500).empty()) {
                said = "the owner has no name while it runs";
            } else {
                kill(older, SIGKILL);
                waitpid(older, nullptr, 0);
                pid_t newcomer = forkWithPid(500, "/bin/sleep");
                usleep(100 * 1000);  // the exec done
                std::string name = listedName(500);
                if (newcomer != 500) {
                    said = "pid 500 was not given again";
                } else if (!name.empty()) {
                    said = "pid 500, now another program's, is named '" + name + "'";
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

// The dump of the size query is kept for the table query, so that one opens
// /proc and then, short of a descriptor, cannot open a process's fd folder:
// the read fails with ERROR_TOO_MANY_OPEN_FILES, where it once took the
// process for gone and refused its port as held by an unknown program.
TEST_F(FewDescriptorsTest, NoDescriptorForAProcessFailsTheTableRead) {
    Holder holder;
    ASSERT_TRUE(holder.start({"listen:127.0.0.1:0"}));

    ULONG size = 0;
    ASSERT_EQ(GetTcpTable2(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
    auto* table = reinterpret_cast<MIB_TCPTABLE2*>(buffer.data());
    leaveFree(1);
    EXPECT_EQ(GetTcpTable2(table, &size, TRUE), 4u);  // too many open files

    // The failed read gave back what it took: the size query's dump has its
    // one descriptor, and the table read fails the same way again.
    ASSERT_EQ(GetTcpTable2(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
    buffer.assign(size / sizeof(DWORD) + 1, 0);
    table = reinterpret_cast<MIB_TCPTABLE2*>(buffer.data());
    EXPECT_EQ(GetTcpTable2(table, &size, TRUE), 4u);
}

}  // namespace

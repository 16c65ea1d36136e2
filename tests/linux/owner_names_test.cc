// Owner names on this machine: a process named through its own /proc
// folder by the file name of its executable, whatever became of the file,
// from its threads when its main thread has ended, and never when its pid
// is another process's now.

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_table_reader.h"
#include "child_process.h"
#include "holder_process.h"
#include "linux/process_names.h"
#include "linux/procfs.h"
#include "namespaces.h"
#include "platform.h"
#include "start_time.h"

#ifndef HOLDER_BINARY
#error "HOLDER_BINARY names the holder program"
#endif

extern char** environ;

namespace {

using namespace linux_platform;

// The name nameProcess gives pid through its /proc folder; "(no folder)"
// when that cannot be opened.
std::string nameOf(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return "(no folder)";
    char name[kProcessNameSize];
    std::memset(name, 'x', sizeof name);
    nameProcess(dir, static_cast<uint32_t>(pid), name, sizeof name);
    close(dir);
    return name;
}

std::string ownerName(pid_t pid, uint64_t startTime) {
    char name[kProcessNameSize];
    std::memset(name, 'x', sizeof name);
    nameOwner(EndpointOwner{static_cast<uint32_t>(pid), startTime, nullptr}, name);
    return name;
}

TEST(OwnerNameTest, ThisProcessIsNamedByItsFileNameOnlyWithItsOwnStartTime) {
    const pid_t self = getpid();
    EXPECT_EQ(nameOf(self), program_invocation_short_name);
    const uint64_t start = startTimeOf(self);
    ASSERT_NE(start, 0u);
    EXPECT_EQ(ownerName(self, start), program_invocation_short_name);
    // The same pid with another start time is another process: no name.
    EXPECT_EQ(ownerName(self, start + 1), "");
    EXPECT_EQ(ownerName(self, kStartUnknown), "");
}

// A child that sleeps under its own name until killed.
struct Sleeper {
    pid_t pid = -1;
    ~Sleeper() { end(); }
    bool start(const std::string& path) {
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
        // posix_spawn may return before the child's exe link names the copy
        // (seen on 6.1 and 6.12 under emulation): wait until the link leads
        // to the copy's very file, for at most 10 s.
        struct stat copy, running;
        if (stat(path.c_str(), &copy) != 0) return false;
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        for (int waited = 0; waited < 10000; ++waited) {
            if (stat(exe.c_str(), &running) == 0 && running.st_dev == copy.st_dev &&
                running.st_ino == copy.st_ino) {
                return true;
            }
            usleep(1000);
        }
        return false;
    }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A removed file keeps its name (less the kernel's mark, which a file named
// with it keeps), and a Linux file name of 255 bytes is given whole, also
// when the file is gone and the kernel's link says " (deleted)" after it.
TEST(OwnerNameTest, AProgramWhoseFileWasRemovedKeepsItsName) {
    const std::string longest(255, 'l');
    const char* const names[] = {"doomed", "doomed with spaces", "doomed (deleted)",
                                 longest.c_str()};
    ProgramFolder folder;
    for (const char* name : names) {
        std::string path = folder.copyOf("/bin/sleep", name);
        ASSERT_NE(path, "") << name;
        Sleeper sleeper;
        ASSERT_TRUE(sleeper.start(path)) << name;
        EXPECT_EQ(nameOf(sleeper.pid), name);
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_EQ(nameOf(sleeper.pid), name) << "removed";
    }
}

TEST(OwnerNameTest, AnEndedProcessHasNoName) {
    ProgramFolder folder;
    std::string path = folder.copyOf("/bin/sleep", "ends");
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.start(path));
    const pid_t pid = sleeper.pid;
    std::string folderPath = "/proc/" + std::to_string(pid);
    int dir = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const uint64_t start = startTimeOf(pid);
    sleeper.end();
    // Through the folder opened while it ran, and by pid and start time.
    char name[kProcessNameSize];
    std::memset(name, 'x', sizeof name);
    nameProcess(dir, static_cast<uint32_t>(pid), name, sizeof name);
    close(dir);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(ownerName(pid, start), "");
}

// A program that ends its main thread with pthread_exit while another
// thread runs: the leader is a zombie whose exe link cannot be read, and the
// name comes from a live thread.
TEST(OwnerNameTest, AProcessWhoseLeaderEndedIsNamedFromItsThreads) {
    ProgramFolder folder;
    const std::string path = folder.copyOf(HOLDER_BINARY, "leader ended");
    HolderProcess holder;
    ASSERT_TRUE(holder.start(path, {"--exit-leader", "--lifetime", "60", "listen:127.0.0.1:0"}));
    char target[4096];
    const std::string exeLink = "/proc/" + std::to_string(holder.pid()) + "/exe";
    ASSERT_LT(readlink(exeLink.c_str(), target, sizeof target), 0)
        << "the leader's exe link can still be read";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nameOf(holder.pid()), "leader ended");
    EXPECT_EQ(ownerName(holder.pid(), startTimeOf(holder.pid())), "leader ended");
}

// ---- a readlink of an exe link that fails ---------------------------------------

#if defined(__x86_64__)

// Faults injected into the readlinkat calls made with a 4096-byte buffer,
// which are the exe links' alone: a seccomp filter traps them, and the
// SIGSYS handler answers the first `failures` of them with -error and makes
// the others for real (with a buffer one byte shorter, which the filter
// lets through).
struct InjectedFault {
    int error;
    int failures;
};
InjectedFault injected;
volatile int trapped = 0;

void answerReadlink(int, siginfo_t*, void* context) {
    greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    if (trapped++ < injected.failures) {
        registers[REG_RAX] = -injected.error;
        return;
    }
    int saved = errno;
    long got = syscall(SYS_readlinkat, registers[REG_RDI], registers[REG_RSI],
                       registers[REG_RDX], registers[REG_R10] - 1);
    registers[REG_RAX] = got < 0 ? -errno : got;
    errno = saved;
}

bool injectIntoExeLinks(const InjectedFault& fault) {
    injected = fault;
    struct sigaction action {};
    action.sa_sigaction = answerReadlink;
    action.sa_flags = SA_SIGINFO;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_readlinkat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4096, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return sigaction(SIGSYS, &action, nullptr) == 0 &&
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A holder's exe link read while readlinkat is interrupted or short of
// something for a moment is read again and names it; any other failure of
// it fails the table's read with that errno's code, where the holder was
// once refused as <unknown>.
TEST(OwnerNameTest, AFailedReadOfAnExeLinkIsReadAgainOrFailsTheTable) {
    const struct {
        InjectedFault fault;
        uint32_t code;  // 0: read, and the holder named
    } cases[] = {
        {{EINTR, 3}, 0},   {{EAGAIN, 3}, 0}, {{EIO, 1000}, kReadFailed},
        {{ENOMEM, 1000}, kNotEnoughMemory}, {{ENOBUFS, 1000}, kNotEnoughMemory},
        {{EINTR, 1000}, kReadFailed},
    };
    HolderProcess holder;
    ASSERT_TRUE(holder.start(HOLDER_BINARY, {"--lifetime", "60", "listen:127.0.0.1:0"}));
    const uint16_t port = static_cast<uint16_t>(holder.ports.at(0));
    for (const auto& c : cases) {
        std::string said = inChild([&c, port]() -> std::string {
            if (!injectIntoExeLinks(c.fault)) return "cannot inject";
            TableRead table = readTable(blocksOf(port));
            if (trapped == 0) return "no exe link was read";
            if (c.code != 0) {
                if (table.read) return "read, though every exe link failed";
                if (table.failure.code != c.code) {
                    return "code " + std::to_string(table.failure.code);
                }
                return std::string(table.failure.step) == "read an executable link"
                           ? ""
                           : std::string("step ") + table.failure.step;
            }
            if (!table.read) return std::string("not read: ") + table.failure.step;
            if (table.rows.size() != 1 || table.rows[0].owners.size() != 1) return "not one holder";
            return table.rows[0].owners[0].name == "test_holder"
                       ? ""
                       : "named '" + table.rows[0].owners[0].name + "'";
        });
        EXPECT_EQ(said, "") << std::strerror(c.fault.error) << " x" << c.fault.failures;
    }
}

#endif

}  // namespace

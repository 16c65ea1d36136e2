// The process snapshot (Tool Help) taken from this machine's /proc.

#include "linux/parsers.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "copy_executable.h"

#ifndef HOLDER_BINARY
#error "HOLDER_BINARY names the holder program"
#endif

extern char** environ;

namespace {

// ---- the process snapshot of this machine -----------------------------------

// Every process of a snapshot by pid; false when it could not be taken.
bool takeSnapshot(std::map<DWORD, std::string>* processes) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    processes->clear();
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        (*processes)[entry.th32ProcessID] = std::string(entry.szExeFile);
    }
    return CloseHandle(snapshot) == TRUE;
}

TEST(ProcessSnapshotTest, ListsThisProcessByItsFileNameAndPidOne) {
    std::map<DWORD, std::string> processes;
    ASSERT_TRUE(takeSnapshot(&processes));
    ASSERT_EQ(processes.count(static_cast<DWORD>(getpid())), 1u);
    // The name the test was started by, which is its file's name.
    EXPECT_EQ(processes[static_cast<DWORD>(getpid())], program_invocation_short_name);
    EXPECT_EQ(processes.count(1), 1u);
}

TEST(ProcessSnapshotTest, WalkEndsAndStartsOver) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    ASSERT_TRUE(Process32First(snapshot, &entry));
    DWORD firstPid = entry.th32ProcessID;
    size_t count = 1;
    while (Process32Next(snapshot, &entry)) ++count;
    EXPECT_GE(count, 2u);
    EXPECT_FALSE(Process32Next(snapshot, &entry));  // stays at the end
    ASSERT_TRUE(Process32First(snapshot, &entry));
    EXPECT_EQ(entry.th32ProcessID, firstPid);
    // An entry that declares itself too small is not written.
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Process32First(snapshot, &entry));
    EXPECT_TRUE(CloseHandle(snapshot));
    EXPECT_FALSE(Process32First(INVALID_HANDLE_VALUE, &entry));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}


TEST(ProcessSnapshotTest, ProgramWhoseFileWasRemovedKeepsItsName) {
    const char* const names[] = {"doomed", "doomed with spaces", "doomed (deleted)"};
    char dir[] = "/tmp/platform-linux-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const char* name : names) {
        std::string path = std::string(dir) + "/" + name;
        ASSERT_TRUE(copyExecutable("/bin/sleep", path)) << path;
        char* argv[] = {const_cast<char*>(name), const_cast<char*>("30"), nullptr};
        pid_t pid = -1;
        // posix_spawn returns once the child runs the new program, so its
        // exe link already names the copy.
        int spawned = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
        bool removed = unlink(path.c_str()) == 0;
        std::map<DWORD, std::string> processes;
        bool taken = spawned == 0 && takeSnapshot(&processes);
        if (spawned == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(spawned, 0) << strerror(spawned);
        EXPECT_TRUE(removed);
        EXPECT_TRUE(taken);
        EXPECT_EQ(processes[static_cast<DWORD>(pid)], name);
    }
    EXPECT_EQ(rmdir(dir), 0);
}

// ---- a walk that reads /proc as it goes ------------------------------------

// A child that sleeps under its own name until killed.
pid_t startSleeper(const std::string& path) {
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

void endChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class SnapshotWalkTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/process-list-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::memset(&entry, 0, sizeof entry);
        entry.dwSize = sizeof entry;
    }

    void TearDown() override {
        for (pid_t pid : children) endChild(pid);
        for (const std::string& path : files) unlink(path.c_str());
        rmdir(dir.c_str());
    }

    pid_t start(const std::string& name) {
        std::string path = dir + "/" + name;
        if (!copyExecutable("/bin/sleep", path)) return -1;
        files.push_back(path);
        pid_t pid = startSleeper(path);
        if (pid > 0) children.push_back(pid);
        return pid;
    }

    // The rest of the walk, by pid.
    std::map<DWORD, std::string> walkOn(HANDLE snapshot) {
        std::map<DWORD, std::string> seen;
        while (Process32Next(snapshot, &entry)) seen[entry.th32ProcessID] = entry.szExeFile;
        return seen;
    }

    std::string dir;
    std::vector<std::string> files;
    std::vector<pid_t> children;
    PROCESSENTRY32 entry;
};

// The snapshot is read as its reader advances: a process that starts after
// the first entry was read is listed when the reader gets to it, and one
// that ended before is not listed under its name.
TEST_F(SnapshotWalkTest, ProcessesStartedOrEndedDuringTheWalkAreSeenAsTheReaderFindsThem) {
    pid_t ended = start("ends mid-walk");
    ASSERT_GT(ended, 0);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Process32First(snapshot, &entry));
    const DWORD firstPid = entry.th32ProcessID;
    endChild(ended);
    children.clear();
    pid_t later = start("starts mid-walk");
    std::map<DWORD, std::string> seen = walkOn(snapshot);
    EXPECT_FALSE(Process32Next(snapshot, &entry));
    EXPECT_TRUE(CloseHandle(snapshot));
    ASSERT_GT(later, 0);

    // Listed only if its entry was read before it ended, and then unnamed.
    if (seen.count(static_cast<DWORD>(ended)) != 0) {
        EXPECT_EQ(seen[static_cast<DWORD>(ended)], "");
    }
    EXPECT_EQ(seen[static_cast<DWORD>(getpid())], program_invocation_short_name);
    // Pids count up until they wrap; a wrapped pid may lie behind the reader.
    if (static_cast<DWORD>(later) > firstPid && later > ended) {
        EXPECT_EQ(seen[static_cast<DWORD>(later)], "starts mid-walk");
    }
}

// Process32First rewinds /proc, from wherever the reader is: each walk lists
// every process once, this one and a child among them.
TEST_F(SnapshotWalkTest, FirstStartsTheWalkOverFromAnyPlace) {
    pid_t child = start("there from the start");
    ASSERT_GT(child, 0);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    std::vector<DWORD> firstPids;
    // Restarted after the first entry, part way, and at the end.
    for (size_t stepsBeforeRestart : {size_t{0}, size_t{3}, size_t{100000}}) {
        ASSERT_TRUE(Process32First(snapshot, &entry));
        for (size_t i = 0; i < stepsBeforeRestart && Process32Next(snapshot, &entry); ++i) {
        }
        ASSERT_TRUE(Process32First(snapshot, &entry));
        firstPids.push_back(entry.th32ProcessID);
        std::map<DWORD, std::string> seen;
        size_t walked = 0;
        do {
            seen[entry.th32ProcessID] = entry.szExeFile;
            ++walked;
        } while (Process32Next(snapshot, &entry));
        EXPECT_EQ(walked, seen.size()) << "a process listed twice";
        EXPECT_EQ(seen[static_cast<DWORD>(getpid())], program_invocation_short_name);
        EXPECT_EQ(seen[static_cast<DWORD>(child)], "there from the start");
    }
    EXPECT_EQ(firstPids[0], firstPids[1]);
    EXPECT_EQ(firstPids[1], firstPids[2]);
    EXPECT_TRUE(CloseHandle(snapshot));
}

// A Linux file name has at most 255 bytes, and szExeFile holds it whole, also
// when the file is gone and the kernel's link says " (deleted)" after it.
TEST_F(SnapshotWalkTest, TheLongestFileNameIsListedWhole) {
    const std::string longest(255, 'l');
    EXPECT_FALSE(copyExecutable("/bin/sleep", dir + "/" + longest + "l"))
        << "a 256-byte name was accepted";
    pid_t pid = start(longest);
    ASSERT_GT(pid, 0);
    std::map<DWORD, std::string> processes;
    ASSERT_TRUE(takeSnapshot(&processes));
    EXPECT_EQ(processes[static_cast<DWORD>(pid)], longest);
    ASSERT_EQ(unlink(files.back().c_str()), 0);
    ASSERT_TRUE(takeSnapshot(&processes));
    EXPECT_EQ(processes[static_cast<DWORD>(pid)], longest);
}

// A program that ends its main thread with pthread_exit while another
// thread runs: the leader is a zombie whose exe link cannot be read, and the
// name comes from a live thread.
TEST_F(SnapshotWalkTest, ProcessWhoseLeaderEndedIsNamedFromItsThreads) {
    const std::string path = dir + "/leader ended";
    ASSERT_TRUE(copyExecutable(HOLDER_BINARY, path));
    files.push_back(path);
    Child holder;
    std::vector<unsigned> ports;
    ASSERT_TRUE(startHolder({path, "--exit-leader", "--lifetime", "60", "listen:127.0.0.1:0"},
                            &holder, &ports));
    char target[4096];
    const std::string exeLink = "/proc/" + std::to_string(holder.pid) + "/exe";
    const bool leaderUnreadable = readlink(exeLink.c_str(), target, sizeof target) < 0;
    const int leaderError = errno;

    std::map<DWORD, std::string> processes;
    const bool taken = takeSnapshot(&processes);
    const std::string name = processes[static_cast<DWORD>(holder.pid)];
    killChild(&holder);

    ASSERT_TRUE(leaderUnreadable) << "the leader's exe link can still be read";
    EXPECT_EQ(leaderError, ENOENT);
    ASSERT_TRUE(taken);
    EXPECT_EQ(name, "leader ended");
}

}  // namespace

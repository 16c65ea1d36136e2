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

#include "copy_executable.h"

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

}  // namespace

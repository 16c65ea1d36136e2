#ifndef PORTCHECK_TESTS_HOLDER_PROCESS_H
#define PORTCHECK_TESTS_HOLDER_PROCESS_H

// The holder program (support/holder.cc) started for one test, under the
// file name the test wants portcheck to print, and killed and reaped when
// the test is done with it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_process.h"

struct HolderProcess {
    Child child;
    std::vector<unsigned> ports;  // of its ready line, one per endpoint
    int exitStatus = -1;          // set when it ended before it was ready

    HolderProcess() = default;
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;
    ~HolderProcess() { stop(); }

    // Starts program (the holder or a copy of it) with args and waits for
    // its ready line; false when it did not get ready.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const SpawnOptions& options = {});
    void stop() { killChild(&child); }
    pid_t pid() const { return child.pid; }
};

// A folder of its own under /tmp, open to every user, that goes with the
// test: copies of a program under the names a test wants.
struct ProgramFolder {
    std::string path;
    std::vector<std::string> files;

    ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;
    ~ProgramFolder();

    // A copy of source named name in the folder (kept when it is there
    // already); "" when it cannot be made.
    std::string copyOf(const std::string& source, const std::string& name);
};

#endif

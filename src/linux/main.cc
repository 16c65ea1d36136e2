#include <csignal>

#include "command_line.h"

// The entry point of the Linux build (Windows has src/windows/main.cc).
int main(int argc, char** argv) {
    // An installer may close its end of the pipe before it reads the result
    // line. The exit status must still reach it: a write to a closed pipe
    // then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return runCommandLine(argc, argv);
}

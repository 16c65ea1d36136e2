#ifndef PORTCHECK_TESTS_CHILD_PROCESS_H
#define PORTCHECK_TESTS_CHILD_PROCESS_H

// Starting programs from the tests on the real machine: a program run to its
// end with its output captured, or a long-lived child (a holder) that the
// test talks to through its standard input and output. Every wait is
// bounded; a child that overstays is killed and reaped.

#include <sys/types.h>

#include <string>
#include <vector>

// How to start a child beyond its argument list. argv[0] is looked up in
// PATH when it holds no slash.
struct SpawnOptions {
    std::vector<std::string> environment;  // NAME=value entries added to the test's own
    bool switchUser = false;               // run as uid/gid with no supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
    long openFileLimit = -1;  // RLIMIT_NOFILE (soft and hard) when not -1
};

// A program that ran: spawnError is the errno that kept it from starting
// (E2BIG for an argument list the kernel refuses), else 0. Then exactly one
// of exitStatus (0-255) and signal is set; timedOut when the test killed it.
struct Outcome {
    int spawnError = 0;
    int exitStatus = -1;
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv to its end with its standard input on /dev/null and its output
// and error captured, for at most timeoutMs; then SIGKILL.
Outcome runToEnd(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                 int timeoutMs = 60000);

// A child the test keeps: input is the write end of its standard input
// (closing it ends a holder), output the read end of its standard output.
// Its standard error is the test's.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// Starts argv; false (and nothing left open) when it cannot be started.
bool startChild(const std::vector<std::string>& argv, Child* child,
                const SpawnOptions& options = {});

// The next line of the child's output without its newline, within
// timeoutMs; false on time out or when the output ended first.
bool readLine(Child* child, std::string* line, int timeoutMs);

// Starts a holder and waits for its "ready" line; the ports it lists go to
// *ports. On failure the child is ended and reaped, and *exitStatus (when
// given) is its exit status, -1 when it did not exit by itself.
bool startHolder(const std::vector<std::string>& argv, Child* child,
                 std::vector<unsigned>* ports = nullptr, int* exitStatus = nullptr,
                 int timeoutMs = 60000, const SpawnOptions& options = {});

// Closes the child's input and waits up to timeoutMs for it to exit, then
// kills it; reaps it either way. The outcome has no output.
Outcome finishChild(Child* child, int timeoutMs = 10000);

// Kills and reaps the child at once; nothing when there is none.
void killChild(Child* child);

#endif

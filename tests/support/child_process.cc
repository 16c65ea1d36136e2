#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace {

long long millisecondsNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

int millisecondsLeft(long long deadline) {
    long long left = deadline - millisecondsNow();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void closeIfOpen(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The test's environment with the entries given added, a NAME given
// replacing the test's own.
std::vector<std::string> environmentOf(const std::vector<std::string>& added) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& a : added) replaced = replaced || a.substr(0, a.find('=')) == name;
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), added.begin(), added.end());
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Starts argv with in, out and err as its standard descriptors (-1: /dev/null)
// and returns its pid, or -errno when it could not run the program. The
// child reports a failed exec through a pipe that the exec closes.
pid_t spawn(const std::vector<std::string>& args, const SpawnOptions& options, int in, int out,
            int err) {
    if (args.empty()) return -EINVAL;
    std::vector<std::string> argStrings(args);
    std::vector<char*> argv = pointersTo(argStrings);
    std::vector<std::string> envStrings = environmentOf(options.environment);
    std::vector<char*> envp = pointersTo(envStrings);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -errno;
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return -error;
    }

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int fds[3] = {in, out, err};
        bool ok = true;
        for (int target = 0; target < 3 && ok; ++target) {
            ok = dup2(fds[target] >= 0 ? fds[target] : devNull, target) == target;
        }
        if (ok && options.openFileLimit >= 0) {
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.openFileLimit);
            ok = setrlimit(RLIMIT_NOFILE, &limit) == 0;
        }
        if (ok && options.switchUser) {
            ok = setgroups(0, nullptr) == 0 && setresgid(options.gid, options.gid, options.gid) == 0 &&
                 setresuid(options.uid, options.uid, options.uid) == 0;
        }
        if (ok) execvpe(argv[0], argv.data(), envp.data());
        int error = errno;
        ssize_t written = write(report[1], &error, sizeof error);
        (void)written;
        _exit(127);
    }
    int error = pid < 0 ? errno : 0;
    close(report[1]);
    close(devNull);
    if (pid > 0) {
        int childError = 0;
        ssize_t got;
        while ((got = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof childError)) {
            waitpid(pid, nullptr, 0);
            error = childError;
        }
    }
    close(report[0]);
    return error != 0 ? -error : pid;
}

// Waits up to timeoutMs for pid to end, then kills it; reaps it and records
// how it ended in *outcome.
void reap(pid_t pid, int timeoutMs, Outcome* outcome) {
    long long deadline = millisecondsNow() + timeoutMs;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && millisecondsLeft(deadline) > 0) {
        usleep(1000);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        outcome->timedOut = true;
        ended = waitpid(pid, &status, 0);
    }
    if (ended != pid) return;
    if (WIFEXITED(status)) outcome->exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
}

}  // namespace

Outcome runToEnd(const std::vector<std::string>& argv, const SpawnOptions& options,
                 int timeoutMs) {
    Outcome run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        return run;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        close(out[0]);
        close(out[1]);
        return run;
    }
    pid_t pid = spawn(argv, options, -1, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        run.spawnError = -pid;
        close(out[0]);
        close(err[0]);
        return run;
    }

    long long deadline = millisecondsNow() + timeoutMs;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && millisecondsLeft(deadline) > 0) {
        int ready = poll(fds, 2, millisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) break;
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
    reap(pid, millisecondsLeft(deadline), &run);
    close(out[0]);
    close(err[0]);
    return run;
}

bool startChild(const std::vector<std::string>& argv, Child* child, const SpawnOptions& options) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return false;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return false;
    }
    pid_t pid = spawn(argv, options, input[0], output[1], STDERR_FILENO);
    close(input[0]);
    close(output[1]);
    if (pid < 0) {
        close(input[1]);
        close(output[0]);
        return false;
    }
    child->pid = pid;
    child->input = input[1];
    child->output = output[0];
    return true;
}

bool readLine(Child* child, std::string* line, int timeoutMs) {
    long long deadline = millisecondsNow() + timeoutMs;
    std::string text;
    // One byte at a time, so that nothing after the line is taken from the pipe.
    for (;;) {
        pollfd p = {child->output, POLLIN, 0};
        int ready = poll(&p, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char byte;
        ssize_t got = read(child->output, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (byte == '\n') break;
        text.push_back(byte);
    }
    *line = text;
    return true;
}

bool startHolder(const std::vector<std::string>& argv, Child* child, std::vector<unsigned>* ports,
                 int* exitStatus, int timeoutMs, const SpawnOptions& options) {
    if (exitStatus != nullptr) *exitStatus = -1;
    if (!startChild(argv, child, options)) return false;
    std::string line;
    std::istringstream words;
    std::string word;
    if (readLine(child, &line, timeoutMs)) words.str(line);
    if (!(words >> word) || word != "ready") {
        Outcome ended = finishChild(child, 1000);
        if (exitStatus != nullptr && !ended.timedOut) *exitStatus = ended.exitStatus;
        return false;
    }
    if (ports != nullptr) {
        ports->clear();
        for (unsigned port; words >> port;) ports->push_back(port);
    }
    return true;
}

Outcome finishChild(Child* child, int timeoutMs) {
    Outcome outcome;
    closeIfOpen(&child->input);
    if (child->pid > 0) reap(child->pid, timeoutMs, &outcome);
    closeIfOpen(&child->output);
    child->pid = -1;
    return outcome;
}

void killChild(Child* child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, nullptr, 0);
    }
    child->pid = -1;
    closeIfOpen(&child->input);
    closeIfOpen(&child->output);
}

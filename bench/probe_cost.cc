// What the bind probe costs: startPortProbes, one probePort for every port
// of three blocks and stopPortProbes, as the check makes them after a walk
// of the tables that found nothing in the blocks. Prints, for blocks of 1,
// 10, 1,000 and 20,000 ports, the median and the fastest of several rounds.
//
// As root it runs in a network namespace of its own, where every port is
// free (the probe binds each one, the most a run can do) and where its binds
// meet no other program's sockets; then once more as nobody on ports below
// net.ipv4.ip_unprivileged_port_start, where each refusal reads the setting.
//
//   bench_probe_cost [ROUNDS]     (ROUNDS for the small sizes; default 21)

#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

constexpr uint32_t kMostRounds = 64;

struct Tally {
    uint32_t bindable;
    uint32_t inUse;
    uint32_t other;
};

double nowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One run's probes of three blocks of count ports from the bases; false
// when the probes cannot be started or one fails.
bool probeBlocks(const uint32_t (&bases)[3], uint32_t count, Tally* tally) {
    PlatformFailure failure{"", 0};
    if (!startPortProbes(&failure)) return false;
    bool failed = false;
    for (uint32_t base : bases) {
        for (uint32_t port = base; port < base + count && !failed; ++port) {
            switch (probePort(static_cast<uint16_t>(port), &failure)) {
                case kPortBindable: ++tally->bindable; break;
                case kPortInUse: ++tally->inUse; break;
                case kProbeFailed:
                    std::printf("  probe of %u failed: %s %u\n", port, failure.call, failure.code);
                    failed = true;
                    break;
                default: ++tally->other; break;
            }
        }
    }
    stopPortProbes();
    return !failed;
}

// Times rounds runs; prints the median and the fastest, and what the last
// run answered.
bool timeBlocks(const char* label, const uint32_t (&bases)[3], uint32_t count, uint32_t rounds) {
    double times[kMostRounds] = {};
    Tally tally{0, 0, 0};
    rounds = std::min(rounds, kMostRounds);
    for (uint32_t round = 0; round < rounds; ++round) {
        tally = Tally{0, 0, 0};
        double start = nowMs();
        if (!probeBlocks(bases, count, &tally)) return false;
        times[round] = nowMs() - start;
    }
    std::sort(times, times + rounds);
    double median = times[rounds / 2];
    std::printf("  %-34s %10.3f ms %10.3f ms %8.2f us   %2u  %u bindable, %u in use\n", label,
                median, times[0], median * 1e3 / (3.0 * count), rounds, tally.bindable,
                tally.inUse);
    return true;
}

void printHeader() {
    std::printf("  %-34s %13s %13s %11s %4s  %s\n", "ports probed", "median", "fastest",
                "per port", "rounds", "answers (last round)");
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t rounds = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 21;
    if (rounds == 0) rounds = 1;

    bool ownNetwork = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    std::printf("bind probe cost: %s, %s\n",
                ownNetwork ? "a network namespace of its own (every port free)"
                           : "this machine's network (ports others hold answer in use)",
                geteuid() == 0 ? "as root" : "unprivileged");
    printHeader();

    // Three blocks that never overlap, up to 20,000 ports each.
    const uint32_t bases[3] = {1025, 21025, 41025};
    struct Size {
        const char* label;
        uint32_t count;
        uint32_t rounds;
    } sizes[] = {
        {"3 x 1", 1, rounds},
        {"3 x 10", 10, rounds},
        {"3 x 1,000", 1000, std::max(rounds / 2, 1u)},
        {"3 x 20,000", 20000, std::max(rounds / 4, 1u)},
    };
    for (const Size& size : sizes) {
        if (!timeBlocks(size.label, bases, size.count, size.rounds)) return 1;
    }

    if (geteuid() != 0) return 0;
    // Below the unprivileged start, without the right to bind there: every
    // probe is refused and reads the setting to learn that the refusal does
    // not count.
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        const uint32_t lowBases[3] = {1, 301, 601};
        bool timed = timeBlocks("3 x 300 below 1024, as nobody", lowBases, 300,
                                std::max(rounds / 2, 1u));
        std::fflush(stdout);
        _exit(timed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Stands in for portcheck.exe inside the example installer where Wine cannot
// give the answer asked for: under Wine every endpoint's owner is process 0,
// so the real tool never answers 10/20/30 there, and its table fails only
// under load (never on demand).
// It prints what portcheck prints for that answer and exits with it.
//
//   PORTCHECK_STANDIN_ANSWERS  the answer of each run in turn, e.g.
//                              "65535,65535,0"; the last one repeats. A
//                              refusal names other.exe; "20u" refuses as
//                              <unknown>, "20r" as a port Windows reserves
//   PORTCHECK_STANDIN_RUNS     a file to which each run appends its
//                              arguments, one line per run; the number of
//                              lines already there picks the answer

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int linesIn(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    int lines = 0;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c == '\n') ++lines;
    }
    std::fclose(file);
    return lines;
}

// The run-th entry of a comma-separated list of answers, or its last entry:
// its number, and the letter after it (0 when none).
int answerOfRun(const char* answers, int run, char* kind) {
    const char* at = answers;
    for (int i = 0; i < run; ++i) {
        const char* comma = std::strchr(at, ',');
        if (comma == nullptr) break;
        at = comma + 1;
    }
    char* end = nullptr;
    long answer = std::strtol(at, &end, 10);
    *kind = *end != ',' ? *end : 0;
    return static_cast<int>(answer);
}

}  // namespace

int main(int argc, char** argv) {
    const char* answers = std::getenv("PORTCHECK_STANDIN_ANSWERS");
    const char* runs = std::getenv("PORTCHECK_STANDIN_RUNS");
    if (answers == nullptr || runs == nullptr) {
        std::printf("portcheck stand-in: PORTCHECK_STANDIN_ANSWERS and PORTCHECK_STANDIN_RUNS "
                    "must be set\n");
        return 99;
    }
    char kind = 0;
    int answer = answerOfRun(answers, linesIn(runs), &kind);

    std::FILE* log = std::fopen(runs, "a");
    if (log == nullptr) return 98;
    for (int i = 1; i < argc; ++i) std::fprintf(log, i == 1 ? "%s" : " %s", argv[i]);
    std::fprintf(log, "\n");
    std::fclose(log);

    if (answer == 10 || answer == 20 || answer == 30) {
        int block = answer / 10;  // the base port of the block is argument 1, 2 or 3
        int port = block < argc ? std::atoi(argv[block]) : 0;
        if (kind == 'u') {
            std::printf("Port %d blocked by application <unknown>. Cannot install.\n", port);
        } else if (kind == 'r') {
            std::printf("Port %d is reserved by the system or a security policy (see netsh int "
                        "ipv4 show excludedportrange protocol=tcp). Cannot install.\n",
                        port);
        } else {
            std::printf("Port %d blocked by application 'other.exe'. Cannot install.\n", port);
        }
    } else if (answer == 65535) {
        std::printf("\tGetTcpTable2 failed with 122\n");
    }
    if (answer == 0 || answer == 10 || answer == 20 || answer == 30 || answer == 65535) {
        std::printf("Result: %d\n", answer);
    }
    return answer;
}

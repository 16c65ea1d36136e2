// A bare process snapshot, COUNT times over: list /proc and read the
// executable link of every process, keeping pid and file name. The per-row
// snapshot portcheck takes does this and a little more; the benchmark times
// both and compares the cost of one.
//
//   bench_snapshot COUNT

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Process {
    uint32_t pid;
    char name[256];
};

size_t snapshot(std::vector<Process>* processes) {
    processes->clear();
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    static char entries[32 * 1024];
    for (;;) {
        long got = getdents64(proc, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] < '1' || name[0] > '9') continue;
            size_t n = std::strlen(name);
            if (n > 20) continue;
            char path[32];
            std::memcpy(path, name, n);
            std::memcpy(path + n, "/exe", 5);
            Process process;
            process.pid = static_cast<uint32_t>(std::strtoul(name, nullptr, 10));
            process.name[0] = '\0';
            char target[4096];
            ssize_t length = readlinkat(proc, path, target, sizeof target);
            if (length > 0) {
                ssize_t start = length;
                while (start > 0 && target[start - 1] != '/') --start;
                size_t nameLength = static_cast<size_t>(length - start);
                if (nameLength < sizeof process.name) {
                    std::memcpy(process.name, target + start, nameLength);
                    process.name[nameLength] = '\0';
                }
            }
            processes->push_back(process);
        }
    }
    close(proc);
    return processes->size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_snapshot COUNT\n");
        return 2;
    }
    long count = std::strtol(argv[1], nullptr, 10);
    std::vector<Process> processes;
    processes.reserve(4096);
    size_t seen = 0;
    for (long i = 0; i < count; ++i) seen = snapshot(&processes);
    std::printf("processes %zu\n", seen);
    return 0;
}

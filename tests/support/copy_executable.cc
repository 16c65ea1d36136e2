#include "copy_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool copyExecutable(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    char buffer[64 * 1024];
    for (ssize_t got; ok && (got = read(in, buffer, sizeof buffer)) != 0;) {
        ok = got > 0 && write(out, buffer, static_cast<size_t>(got)) == got;
    }
    close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok && chmod(to.c_str(), 0755) == 0;
}

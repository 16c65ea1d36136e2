#include "namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string enterOwnNetwork() {
    if (geteuid() != 0) return "needs root for a network namespace of its own";
    if (unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    int error = errno;
    close(fd);
    return up ? "" : std::string("loopback not up: ") + std::strerror(error);
}

std::string inChild(const std::function<std::string()>& work, int timeoutMs) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (child == 0) {
        close(ends[0]);
        std::string said = work();
        size_t at = 0;
        while (at < said.size()) {
            ssize_t wrote = write(ends[1], said.data() + at, said.size() - at);
            if (wrote <= 0) break;
            at += static_cast<size_t>(wrote);
        }
        _exit(0);
    }
    close(ends[1]);
    std::string said;
    bool timedOut = false;
    for (;;) {
        pollfd p = {ends[0], POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        char buffer[512];
        ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (timedOut) return "the child overstayed and was killed: " + said;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: " + said;
    return said;
}

bool writeProcSys(const char* path, const std::string& value) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return ok;
}

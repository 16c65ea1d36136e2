// The bind probe on Linux: a socket bound to 0.0.0.0:port the way a server
// binds it, with SO_REUSEADDR, and closed at once. It never listens, so it
// accepts nothing, and it holds the port only between bind and close.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/error_codes.h"
#include "linux/owned.h"
#include "linux/proc_text.h"
#include "linux/procfs.h"
#include "platform.h"

namespace {

// What the kernel assumes when net.ipv4.ip_unprivileged_port_start was
// never set.
constexpr uint32_t kDefaultUnprivilegedStart = 1024;

// The lowest port a process without CAP_NET_BIND_SERVICE may bind in this
// network namespace; the kernel's default when the file cannot be read.
uint32_t unprivilegedPortStart() {
    using namespace linux_platform;
    ReadFailure ignored{0, 0, nullptr};
    OwnedFd file(openUnder(AT_FDCWD, "/proc/sys/net/ipv4/ip_unprivileged_port_start", false,
                           "open ip_unprivileged_port_start", &ignored));
    if (!file.valid()) return kDefaultUnprivilegedStart;
    char text[16];
    ssize_t got = readRetrying(file.get(), text, sizeof text - 1);
    if (got <= 0) return kDefaultUnprivilegedStart;
    if (text[got - 1] == '\n') --got;
    text[got] = '\0';
    // Digits alone, as a name under /proc is read.
    uint32_t value;
    return parsePid(text, &value) && value <= 65536 ? value : kDefaultUnprivilegedStart;
}

ProbeAnswer failWith(const char* call, int error, PlatformFailure* failure) {
    failure->call = call;
    failure->code = linux_platform::tableErrorOf(error);
    return kProbeFailed;
}

// The answer of a bind that failed with error.
ProbeAnswer answerOfBindError(uint16_t port, int error, PlatformFailure* failure) {
    if (error == EADDRINUSE) return kPortInUse;
    // The kernel refuses a port below the unprivileged start to a process
    // without CAP_NET_BIND_SERVICE before it looks whether the port is
    // taken, so this run cannot tell; the service binds with rights of its
    // own, and a refusal of ours is no reason to stop it. Our own
    // capabilities are not asked: the kernel checks the one in the user
    // namespace that owns the network namespace, so a container's root on
    // the host's network has it in capget() and is refused all the same.
    if ((error == EACCES || error == EPERM) && port < unprivilegedPortStart()) {
        return kPortBindable;
    }
    return failWith("bind", error, failure);
}

}  // namespace

bool startPortProbes(PlatformFailure*) {
    return true;
}

ProbeAnswer probePort(uint16_t port, PlatformFailure* failure) {
    linux_platform::OwnedFd probe;
    do {
        probe = linux_platform::OwnedFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    } while (!probe.valid() && errno == EINTR);
    if (!probe.valid()) return failWith("socket", errno, failure);

    int on = 1;
    if (setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return failWith("setsockopt", errno, failure);
    }

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int bound;
    do {
        bound = bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (bound != 0 && errno == EINTR);
    int error = errno;
    // Closed before anything else: a socket bound but never listening keeps
    // no connection, so the port is free again when close returns (Linux
    // releases the descriptor even when close reports EINTR, so it is never
    // retried).
    probe.reset();
    if (bound == 0) return kPortBindable;
    return answerOfBindError(port, error, failure);
}

void stopPortProbes() {}

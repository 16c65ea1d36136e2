// The built portcheck's bind probe end to end, the kernel's own bind as the
// judge: ports that no table shows held but that a server could not bind
// now, and ports it must leave alone. Each case runs in a network namespace
// of its own, so that its ports are free and its TIME_WAITs are its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "as_nobody.h"
#include "child_process.h"
#include "copy_executable.h"
#include "holder_process.h"
#include "machine_ports.h"
#include "namespaces.h"
#include "program_under_test.h"

namespace {

constexpr unsigned kPort = 40000;

std::string unknownLine(unsigned port, int code) {
    return "Port " + std::to_string(port) + " blocked by application <unknown>. Cannot install.\n" +
           "Result: " + std::to_string(code) + "\n";
}

int tcpSocket(bool reuseAddress) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd >= 0 && reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

sockaddr_in loopback(unsigned port, uint32_t host = INADDR_LOOPBACK) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// Leaves a TIME_WAIT on port: a listener there accepts one connection and
// closes its end first, the active close. The accepted socket takes the
// listener's SO_REUSEADDR. Empty when done.
std::string leaveTimeWait(unsigned port, bool reuseAddress, uint32_t host = INADDR_LOOPBACK) {
    int listener = tcpSocket(reuseAddress);
    sockaddr_in address = loopback(port, host);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        return "cannot listen";
    }
    int client = tcpSocket(false);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "cannot connect";
    }
    int accepted = accept(listener, nullptr, nullptr);
    if (accepted < 0) return "cannot accept";
    close(accepted);
    char byte;
    if (read(client, &byte, 1) != 0) return "no end of stream";
    close(client);
    close(listener);
    return "";
}

// Runs portcheck on the blocks at port, +10 and +20 of one instance.
Outcome runPortcheck(const char* program, unsigned port, const std::string& allowed,
                     const SpawnOptions& options = {}) {
    return runToEnd({program, std::to_string(port), std::to_string(port + 10),
                     std::to_string(port + 20), "1", allowed},
                    options);
}

std::string expectRun(const Outcome& run, int status, const std::string& output) {
    if (run.exitStatus != status || run.out != output) {
        return "exit " + std::to_string(run.exitStatus) + ", printed \"" + run.out +
               "\"; wanted exit " + std::to_string(status) + ", \"" + output + "\"";
    }
    return "";
}

struct TimeWaitCase {
    const char* what;
    bool reuseAddress;
    bool kernelRefuses;
};

TEST(BindProbeEndToEndTest, ATimeWaitRefusesWhileTheKernelRefusesAServersBind) {
    const TimeWaitCase cases[] = {
        {"left by a socket without SO_REUSEADDR", false, true},
        {"left by a socket with SO_REUSEADDR", true, false},
    };
    for (const TimeWaitCase& c : cases) {
        std::string failure = inChild([&]() -> std::string {
            std::string why = enterOwnNetwork();
            if (!why.empty()) return "skip: " + why;
            why = leaveTimeWait(kPort, c.reuseAddress);
            if (!why.empty()) return why;
            if (ipv4PortHeld(kPort) != c.kernelRefuses) return "the kernel judged otherwise";
            Outcome run = runPortcheck(portcheckBinary(), kPort, "nothing");
            return expectRun(run, c.kernelRefuses ? 10 : 0,
                             c.kernelRefuses ? unknownLine(kPort, 10) : "Result: 0\n");
        });
        if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure;
        EXPECT_EQ(failure, "") << c.what;
    }
}

TEST(BindProbeEndToEndTest, AnAllowedListenersPortIsNotProbed) {
    // The listener would make a probe of its port fail; its program is
    // allowed, so the port is its own and the answer is free. The same
    // listener under a name not allowed refuses by the table, named.
    std::string failure = inChild([]() -> std::string {
        std::string why = enterOwnNetwork();
        if (!why.empty()) return "skip: " + why;
        int listener = tcpSocket(false);
        sockaddr_in address = loopback(kPort + 10);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0) {
            return "cannot listen";
        }
        if (!ipv4PortHeld(kPort + 10)) return "the kernel does not refuse the port";
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return "cannot read own name";
        self[length] = '\0';
        std::string ownName = std::string(self).substr(std::string(self).rfind('/') + 1);
        why = expectRun(runPortcheck(portcheckBinary(), kPort, ownName), 0, "Result: 0\n");
        if (!why.empty()) return "allowed: " + why;
        return expectRun(runPortcheck(portcheckBinary(), kPort, "nothing"), 20,
                         "Port " + std::to_string(kPort + 10) + " blocked by application '" +
                             ownName + "'. Cannot install.\nResult: 20\n");
    });
    if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure;
    EXPECT_EQ(failure, "");
}

// What keeps a server from port beside nginx's socket, made by this process
// (a program outside the list) or by nobody; its descriptors stay open until
// the case's child ends. Empty when done.
typedef std::string (*Blocker)(unsigned port);

std::string noBlocker(unsigned) {
    return "";
}

// A TIME_WAIT of another program's listener, on 127.0.0.2 so that nginx's
// socket on 127.0.0.1 can bind beside it; with and without SO_REUSEADDR.
std::string timeWaitWithoutReuse(unsigned port) {
    return leaveTimeWait(port, false, INADDR_LOOPBACK + 1);
}

std::string timeWaitWithReuse(unsigned port) {
    return leaveTimeWait(port, true, INADDR_LOOPBACK + 1);
}

int ipv6Socket(bool v6only) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int flag = v6only ? 1 : 0;
    int on = 1;
    if (fd >= 0 && (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0 ||
                    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in6 ipv6Address(unsigned port, const in6_addr& host) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = host;
    return address;
}

// A server reloaded through SO_REUSEPORT: its old dual-stack listener
// (without SO_REUSEADDR) accepted a connection from [::1], then a new
// IPv6-only listener took the port and the old one closed. The connection
// keeps V6ONLY off, so the kernel refuses an IPv4 bind of 0.0.0.0 to its
// port; the dump sends it with no V6ONLY flag, and its holder holds an
// IPv6-only listener of the port, as the holder of a connection that
// listener accepted would.
std::string reloadedDualStackConnection(unsigned port) {
    int old = ipv6Socket(false);
    sockaddr_in6 any = ipv6Address(port, in6addr_any);
    if (old < 0 || bind(old, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        listen(old, 1) != 0) {
        return "cannot listen on [::]";
    }
    int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 from = ipv6Address(port + 5, in6addr_loopback);  // in no block
    sockaddr_in6 to = ipv6Address(port, in6addr_loopback);
    if (client < 0 || bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return "cannot connect from [::1]";
    }
    if (accept4(old, nullptr, nullptr, SOCK_CLOEXEC) < 0) return "cannot accept";
    int fresh = ipv6Socket(true);
    if (fresh < 0 || bind(fresh, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        listen(fresh, 1) != 0) {
        return "cannot listen IPv6-only beside the old listener";
    }
    close(old);
    return "";
}

struct BesideAllowedCase {
    const char* what;
    const char* nginx;  // nginx's endpoint, the port as {}
    Blocker blocker;
    bool kernelRefuses;
};

TEST(BindProbeEndToEndTest, AnAllowedSocketThatCannotStopTheBindLeavesItsPortToTheProbe) {
    // nginx is allowed. Its socket on 127.0.0.1 with SO_REUSEADDR, which
    // never listens, keeps no server from the port, so the port is probed
    // and what no table names beside it is refused as the kernel refuses it.
    // The same socket without SO_REUSEADDR does keep a server from the port,
    // and the dump cannot tell the two apart: refused too, the kernel agrees.
    const BesideAllowedCase cases[] = {
        {"nginx bound to 127.0.0.1 alone", "bind:127.0.0.1:{},reuseaddr", noBlocker, false},
        {"nginx bound to 127.0.0.1, a TIME_WAIT without SO_REUSEADDR",
         "bind:127.0.0.1:{},reuseaddr", timeWaitWithoutReuse, true},
        {"nginx bound to 127.0.0.1, a TIME_WAIT with SO_REUSEADDR",
         "bind:127.0.0.1:{},reuseaddr", timeWaitWithReuse, false},
        {"nginx bound to 127.0.0.1, another program's reloaded dual-stack connection",
         "bind:127.0.0.1:{},reuseaddr", reloadedDualStackConnection, true},
        {"nginx bound to 127.0.0.1 without SO_REUSEADDR alone", "bind:127.0.0.1:{}", noBlocker,
         true},
    };
    ProgramFolder folder;
    const std::string nginx = folder.copyOf(HOLDER_BINARY, "nginx");
    ASSERT_NE(nginx, "");
    for (const BesideAllowedCase& c : cases) {
        std::string failure = inChild([&]() -> std::string {
            std::string why = enterOwnNetwork();
            if (!why.empty()) return "skip: " + why;
            why = c.blocker(kPort);
            if (!why.empty()) return why;
            std::string endpoint = c.nginx;
            endpoint.replace(endpoint.find("{}"), 2, std::to_string(kPort));
            HolderProcess holder;
            if (!holder.start(nginx, {endpoint})) return "nginx did not get ready";
            if (ipv4PortHeld(kPort) != c.kernelRefuses) return "the kernel judged otherwise";
            Outcome run = runPortcheck(portcheckBinary(), kPort, "nginx");
            return expectRun(run, c.kernelRefuses ? 10 : 0,
                             c.kernelRefuses ? unknownLine(kPort, 10) : "Result: 0\n");
        });
        if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure;
        EXPECT_EQ(failure, "") << c.what;
    }
}

TEST(BindProbeEndToEndTest, AnUnprivilegedRunOnLowPortsIsNotRefusedForItsOwnLackOfRights) {
    const std::string whyNot = whyNotAsNobody();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    char folder[] = "/tmp/portcheck-probe-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_EQ(chmod(folder, 0755), 0);
    const std::string program = std::string(folder) + "/portcheck";
    ASSERT_TRUE(copyExecutable(portcheckBinary(), program));
    std::string failure = inChild([&]() -> std::string {
        std::string why = enterOwnNetwork();
        if (!why.empty()) return "skip: " + why;
        if (!writeProcSys("/proc/sys/net/ipv4/ip_unprivileged_port_start", "1024")) {
            return "skip: cannot set the unprivileged start";
        }
        // Nothing holds 80, 90 or 100: nobody's bind fails with EACCES there,
        // which the service, with rights of its own, would not meet.
        why = expectRun(runPortcheck(program.c_str(), 80, "nothing", nobodyOptions()), 0,
                        "Result: 0\n");
        if (!why.empty()) return "as nobody: " + why;
        return expectRun(runPortcheck(program.c_str(), 80, "nothing"), 0, "Result: 0\n");
    });
    unlink(program.c_str());
    rmdir(folder);
    if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure;
    EXPECT_EQ(failure, "");
}

}  // namespace

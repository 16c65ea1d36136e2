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

#include "as_nobody.h"
#include "child_process.h"
#include "copy_executable.h"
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

sockaddr_in loopback(unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Leaves a TIME_WAIT on port: a listener there accepts one connection and
// closes its end first, the active close. The accepted socket takes the
// listener's SO_REUSEADDR. Empty when done.
std::string leaveTimeWait(unsigned port, bool reuseAddress) {
    int listener = tcpSocket(reuseAddress);
    sockaddr_in address = loopback(port);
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

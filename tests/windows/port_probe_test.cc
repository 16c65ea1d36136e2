// The Windows bind probe (src/windows/port_probe.cc) as the core runs it
// after the tables passed, against the scripted Winsock of fake_win_api.cc:
// each answer of bind with its line and code, the probe that cannot run,
// and what is never probed. The fixture's TearDown checks that every
// socket was closed and WSAStartup and WSACleanup balance.

#include <gtest/gtest.h>

#include <vector>

#include "fake_win_api.h"
#include "windows_scan_test.h"

namespace {

class PortProbeTest : public WindowsScanFixture {};

TEST_F(PortProbeTest, FreePortsAreEachBoundOnceToTheWildcardInBlockOrder) {
    // The table's order is not the blocks' order; the probe's is.
    fakeWindows().rows = {fakeRow(5000, 7)};
    CheckRun s =
        runCheck({"ok.exe"}, PortRange(300, 301), PortRange(200, 201), PortRange(100, 101));
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.output, "");
    const FakeWindows& fake = fakeWindows();
    EXPECT_EQ(fake.portsBound, (std::vector<uint16_t>{300, 301, 200, 201, 100, 101}));
    EXPECT_EQ(fake.socketsOpened, 6);
    EXPECT_EQ(fake.startups, 1);
    EXPECT_EQ(fake.cleanups, 1);
}

struct ProbeCase {
    const char* what;
    std::map<uint16_t, int> bindErrors;
    int socketError;
    int startupAnswer;
    uint16_t result;
    const char* output;
    std::vector<uint16_t> portsBound;
};

TEST_F(PortProbeTest, EachProbeAnswerHasItsLineAndCode) {
    const ProbeCase cases[] = {
        {"in use: a holder no table showed", {{201, WSAEADDRINUSE}}, 0, 0, 20,
         "Port 201 blocked by application <unknown>. Cannot install.\n",
         {100, 101, 200, 201}},
        {"denied: an excluded port range or a policy", {{101, WSAEACCES}}, 0, 0, 10,
         "Port 101 is reserved by the system or a security policy (see netsh int ipv4 show "
         "excludedportrange protocol=tcp). Cannot install.\n",
         {100, 101}},
        {"the HTTPS block's last port reserved", {{301, WSAEACCES}}, 0, 0, 30,
         "Port 301 is reserved by the system or a security policy (see netsh int ipv4 show "
         "excludedportrange protocol=tcp). Cannot install.\n",
         kEveryBlockPort},
        {"the first port that cannot be bound decides", {{300, WSAEACCES}, {200, WSAEADDRINUSE}},
         0, 0, 20, "Port 200 blocked by application <unknown>. Cannot install.\n",
         {100, 101, 200}},
        {"no socket to be had", {}, WSAENOBUFS, 0, 65535, "\tsocket failed with 10055\n", {}},
        {"no socket: too many open", {}, WSAEMFILE, 0, 65535, "\tsocket failed with 10024\n", {}},
        {"any other bind error", {{300, WSAENETDOWN}}, 0, 0, 65535,
         "\tbind failed with 10050\n", {100, 101, 200, 201, 300}},
        {"Winsock cannot start", {}, 0, WSASYSNOTREADY, 65535,
         "\tWSAStartup failed with 10091\n", {}},
        {"Winsock of another version", {}, 0, WSAVERNOTSUPPORTED, 65535,
         "\tWSAStartup failed with 10092\n", {}},
    };
    for (const ProbeCase& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.bindErrors = c.bindErrors;
        fake.socketError = c.socketError;
        fake.startupAnswer = c.startupAnswer;
        fake.rows = {fakeRow(5000, 7)};
        fake.processes = {{7, "intruder"}};
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ(fake.portsBound, c.portsBound) << c.what;
        EXPECT_EQ(fake.socketsOpened, fake.socketsClosed) << c.what;
        EXPECT_TRUE(fake.liveSockets.empty()) << c.what;
        EXPECT_EQ(fake.startups, fake.cleanups) << c.what;
        EXPECT_EQ(fake.cleanups, c.startupAnswer == 0 ? 1 : 0) << c.what;
        EXPECT_EQ(fake.badSocketCalls, 0) << c.what;
    }
}

TEST_F(PortProbeTest, NoProbeAfterARefusalOrAFailureOfTheTables) {
    struct Case {
        const char* what;
        std::vector<MIB_TCPROW2> rows;
        std::vector<ULONG> queryAnswers;
        uint16_t result;
    };
    const Case cases[] = {
        {"a refused owner", {fakeRow(301, 8)}, {}, 30},
        {"an owner that cannot be named", {fakeRow(100, 9)}, {}, 10},
        {"the IPv4 table cannot be read", {}, {0, 31}, 65535},
    };
    for (const Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = c.rows;
        fake.queryAnswers = c.queryAnswers;
        fake.processes = {{8, "intruder"}};
        fake.bindErrors = {{100, WSAEACCES}};
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(fake.startups, 0) << c.what;
        EXPECT_EQ(fake.socketsOpened, 0) << c.what;
    }
}

MIB_TCPROW2 onWildcard(MIB_TCPROW2 row) {
    row.dwLocalAddr = 0;
    return row;
}

TEST_F(PortProbeTest, OnlyAnAllowedWildcardRowKeepsItsPortFromTheProbe) {
    // By Windows' rules a default bind of 0.0.0.0:P fails beside a socket on
    // the wildcard address, whatever it is, and goes through beside one on a
    // specific address, listening or not. So an allowed wildcard row's port
    // is left alone (its own socket would fail the probe), and an allowed
    // row on 127.0.0.1 or ::ffff:127.0.0.1 leaves its port to the probe,
    // whose WSAEADDRINUSE there can only be a socket no table showed: a
    // foreign one bound to 0.0.0.0 only, say.
    struct Case {
        const char* what;
        std::vector<MIB_TCPROW2> rows;
        std::vector<MIB_TCP6ROW2> rows6;
        uint16_t result;
        const char* output;
        std::vector<uint16_t> portsBound;
    };
    const std::vector<uint16_t> allButHttp = {100, 101, 300, 301};
    const Case cases[] = {
        {"a listener on 0.0.0.0", {onWildcard(fakeRow(200, 7)), onWildcard(fakeRow(201, 7))}, {},
         0, "", allButHttp},
        {"a dual-mode [::] listener", {}, {fakeRow6("::", 200, 7), fakeRow6("::", 201, 7)}, 0,
         "", allButHttp},
        {"a listener on 127.0.0.1", {fakeRow(200, 7)}, {}, 20,
         "Port 200 blocked by application <unknown>. Cannot install.\n", {100, 101, 200}},
        {"a connection from 127.0.0.1", {fakeRow(200, 7, 5000, MIB_TCP_STATE_ESTAB)}, {}, 20,
         "Port 200 blocked by application <unknown>. Cannot install.\n", {100, 101, 200}},
        {"an IPv6 listener on ::ffff:127.0.0.1", {}, {fakeRow6("::ffff:127.0.0.1", 200, 7)}, 20,
         "Port 200 blocked by application <unknown>. Cannot install.\n", {100, 101, 200}},
        {"a listener on 127.0.0.1, then one on 0.0.0.0 of the same port",
         {fakeRow(200, 7), onWildcard(fakeRow(200, 7))}, {}, 20,
         "Port 201 blocked by application <unknown>. Cannot install.\n", {100, 101, 201}},
    };
    for (const Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = c.rows;
        fake.rows6 = c.rows6;
        fake.processes = {{7, "ok.exe"}};
        fake.bindErrors = {{200, WSAEADDRINUSE}, {201, WSAEADDRINUSE}};
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ(fake.portsBound, c.portsBound) << c.what;
    }
}

// Rows with owner 0 are passed over by the tables (TIME_WAIT; under Wine a
// listener wineserver holds, every IPv6 row, any Linux program's socket):
// the probe still judges their ports.
TEST_F(PortProbeTest, AnOwnerZeroRowsPortIsJudgedByTheProbe) {
    FakeWindows& fake = fakeWindows();
    fake.rows = {fakeRow(200, 0)};
    fake.rows6 = {fakeRow6("::", 101, 0)};
    fake.bindErrors = {{101, WSAEADDRINUSE}, {200, WSAEADDRINUSE}};
    CheckRun s = runCheck({"ok.exe"});
    EXPECT_EQ(s.result, 10);
    EXPECT_EQ(s.output, "Port 101 blocked by application <unknown>. Cannot install.\n");
    EXPECT_EQ(fake.snapshotsTaken, 0);
}

TEST_F(PortProbeTest, OnlyPortsUpTo65535AreProbedAndEmptyBlocksNone) {
    FakeWindows& fake = fakeWindows();
    CheckRun s = runCheck({"ok.exe"}, PortRange(65535, 65536), PortRange(200, 199),
                  PortRange(300, 299));
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(fake.portsBound, (std::vector<uint16_t>{65535}));
    EXPECT_EQ(fake.startups, 1);
}

}  // namespace

#include "port_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_run.h"
#include "fake_platform.h"

namespace {

class PortScanTest : public testing::Test {
protected:
    void SetUp() override { resetFakePlatform(); }

    // Whatever the outcome, a probe started is a probe stopped.
    void TearDown() override {
        const FakePlatform& fake = fakePlatform();
        EXPECT_EQ(fake.probeStarts, fake.probeStops);
        resetFakePlatform();
    }
};

// --- The endpoints and their owners --------------------------------------

struct RefusalCase {
    const char* what;
    std::vector<FakeEndpoint> endpoints;
    std::vector<const char*> allowed;
    uint16_t result;
    const char* line;  // nullptr: nothing printed
};

TEST_F(PortScanTest, TheFirstEndpointHeldByAnOwnerOutsideTheListDecides) {
    const RefusalCase cases[] = {
        {"no endpoint", {}, {"ok.exe"}, 0, nullptr},
        {"an allowed owner in each block",
         {{100, {{1}}}, {201, {{1}}}, {300, {{2}}}}, {"ok.exe", "also.exe"}, 0, nullptr},
        {"only the last allowed name matches", {{300, {{2}}}}, {"x", "y", "also.exe"}, 0,
         nullptr},
        {"zel+", {{101, {{3}}}}, {"ok.exe"}, 10,
         "Port 101 blocked by application 'bad.exe'. Cannot install.\n"},
        {"HTTP", {{200, {{3}}}}, {"ok.exe"}, 20,
         "Port 200 blocked by application 'bad.exe'. Cannot install.\n"},
        {"HTTPS", {{301, {{3}}}}, {"ok.exe"}, 30,
         "Port 301 blocked by application 'bad.exe'. Cannot install.\n"},
        {"the first refused in the platform's order, not the lowest port",
         {{300, {{3}}}, {100, {{3}}}}, {"ok.exe"}, 30,
         "Port 300 blocked by application 'bad.exe'. Cannot install.\n"},
        {"an allowed owner first, another on the same port after it",
         {{200, {{1}}}, {200, {{3}}}}, {"ok.exe"}, 20,
         "Port 200 blocked by application 'bad.exe'. Cannot install.\n"},
        {"letter case counts", {{100, {{1}}}}, {"OK.EXE"}, 10,
         "Port 100 blocked by application 'ok.exe'. Cannot install.\n"},
        {"an owner that cannot be named", {{201, {{4}}}}, {"ok.exe"}, 20,
         "Port 201 blocked by application <unknown>. Cannot install.\n"},
        {"an endpoint outside the blocks is passed over", {{102, {{3}}}, {199, {{4}}}},
         {"ok.exe"}, 0, nullptr},
    };
    for (const RefusalCase& c : cases) {
        resetFakePlatform();
        FakePlatform& fake = fakePlatform();
        fake.endpoints = c.endpoints;
        fake.names = {{1, "ok.exe"}, {2, "also.exe"}, {3, "bad.exe"}};
        CheckRun r = runCheck(c.allowed);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.output, c.line ? c.line : "") << c.what;
    }
}

TEST_F(PortScanTest, EveryHolderOfASharedSocketMustBeAllowed) {
    FakePlatform& fake = fakePlatform();
    fake.names = {{1, "nginx"}, {2, "evil"}, {3, "worse"}};
    // Earliest started first: the allowed parent passes, the first holder
    // after it that is not allowed is the one named.
    fake.endpoints = {{200, {{1, 100}, {2, 200}, {3, 300}}}};
    CheckRun r = runCheck({"nginx"});
    EXPECT_EQ(r.result, 20);
    EXPECT_EQ(r.output, "Port 200 blocked by application 'evil'. Cannot install.\n");
    EXPECT_EQ(fake.namesAsked, (std::vector<uint32_t>{1, 2}));

    resetFakePlatform();
    fakePlatform().names = {{1, "nginx"}, {2, "nginx"}};
    fakePlatform().endpoints = {{200, {{1, 100}, {2, 200}}}};
    r = runCheck({"nginx"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.output, "");
}

TEST_F(PortScanTest, AHolderThatCannotBeNamedRefusesEvenBesideAllowedOnes) {
    FakePlatform& fake = fakePlatform();
    fake.names = {{1, "nginx"}};
    fake.endpoints = {{300, {{1}, {0xFFFFFFFFu, 0, ""}}}};
    CheckRun r = runCheck({"nginx"});
    EXPECT_EQ(r.result, 30);
    EXPECT_EQ(r.output, "Port 300 blocked by application <unknown>. Cannot install.\n");
}

TEST_F(PortScanTest, ANameTheAdapterReadIsUsedWithoutAskingAgain) {
    FakePlatform& fake = fakePlatform();
    fake.names = {{5, "wrong"}};
    fake.endpoints = {{100, {{5, 0, "nginx"}}}, {101, {{6, 0, "evil"}}}};
    CheckRun r = runCheck({"nginx"});
    EXPECT_EQ(r.result, 10);
    EXPECT_EQ(r.output, "Port 101 blocked by application 'evil'. Cannot install.\n");
    EXPECT_TRUE(fake.namesAsked.empty());
}

TEST_F(PortScanTest, AnOwnerIsNamedOncePerRunWhateverItsEndpointCount) {
    FakePlatform& fake = fakePlatform();
    fake.names = {{7, "ok.exe"}, {8, "ok.exe"}};
    for (int i = 0; i < 500; ++i) {
        fake.endpoints.push_back({static_cast<uint16_t>(100 + i % 2), {{7}}});
        fake.endpoints.push_back({static_cast<uint16_t>(300 + i % 2), {{8}}});
    }
    CheckRun r = runCheck({"ok.exe"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(fake.namesAsked, (std::vector<uint32_t>{7, 8}));
}

TEST_F(PortScanTest, AProcessGivenAnAllowedOwnersPidIsNamedAfresh) {
    // The same pid with another start time is another process: the answer
    // for the first does not pass the second.
    FakePlatform& fake = fakePlatform();
    fake.endpoints = {{100, {{7, 10, "ok.exe"}}}, {101, {{7, 99, "intruder"}}}};
    CheckRun r = runCheck({"ok.exe"});
    EXPECT_EQ(r.result, 10);
    EXPECT_EQ(r.output, "Port 101 blocked by application 'intruder'. Cannot install.\n");
}

TEST_F(PortScanTest, ThousandsOfAllowedOwnersAreRememberedAndPass) {
    // More owners than the memo's first slots: it grows and keeps them all.
    FakePlatform& fake = fakePlatform();
    for (uint32_t pid = 1; pid <= 3000; ++pid) {
        fake.names[pid * 4] = "ok.exe";
        fake.endpoints.push_back({200, {{pid * 4}}});
    }
    for (uint32_t pid = 1; pid <= 3000; ++pid) fake.endpoints.push_back({201, {{pid * 4}}});
    CheckRun r = runCheck({"ok.exe"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(fake.namesAsked.size(), 3000u);
}

TEST_F(PortScanTest, ALongNameIsPrintedWhole) {
    const std::string longName(777, 'n');
    FakePlatform& fake = fakePlatform();
    fake.names = {{9, longName}};
    fake.endpoints = {{300, {{9}}}};
    CheckRun r = runCheck({"ok.exe"});
    EXPECT_EQ(r.result, 30);
    EXPECT_EQ(r.output, "Port 300 blocked by application '" + longName + "'. Cannot install.\n");
}

TEST_F(PortScanTest, OverlappingRangesTakeTheLaterRangesCode) {
    FakePlatform& fake = fakePlatform();
    fake.names = {{3, "bad.exe"}};
    fake.endpoints = {{150, {{3}}}};
    CheckRun r =
        runCheck({"ok.exe"}, PortRange(100, 200), PortRange(150, 160), PortRange(300, 301));
    EXPECT_EQ(r.result, 20);
    resetFakePlatform();
    fakePlatform().names = {{3, "bad.exe"}};
    fakePlatform().endpoints = {{150, {{3}}}};
    r = runCheck({"ok.exe"}, PortRange(100, 200), PortRange(150, 160), PortRange(140, 150));
    EXPECT_EQ(r.result, 30);
}

struct WalkFailureCase {
    PlatformFailure failure;
    const char* line;
};

TEST_F(PortScanTest, AWalkThatFailsPrintsItsLineAndNeverProbes) {
    const WalkFailureCase cases[] = {
        {{"GetTcpTable2", 122}, "\tGetTcpTable2 failed with 122\n"},
        {{"GetTcp6Table2", 14}, "\tGetTcp6Table2 failed with 14\n"},
        {{"GetTcpTable2", kOutOfMemory}, "Error allocating memory\n"},
    };
    for (const WalkFailureCase& c : cases) {
        resetFakePlatform();
        fakePlatform().failWalk = true;
        fakePlatform().walkFailure = c.failure;
        CheckRun r = runCheck({"ok.exe"});
        EXPECT_EQ(r.result, 65535);
        EXPECT_EQ(r.output, c.line);
        EXPECT_EQ(fakePlatform().probeStarts, 0);
    }
}

// A walk that fails after endpoints passed fails the check: what it handed
// out before is no answer. A refusal that ends the walk before the failure
// stands, and its code is the refusal's whatever the failure would be.
TEST_F(PortScanTest, AFailedWalkIsToldFromARefusalThatEndedIt) {
    struct Case {
        const char* what;
        std::vector<FakeEndpoint> endpoints;
        uint16_t result;
        const char* line;
    };
    const Case cases[] = {
        {"allowed endpoints, then the failure", {{100, {{1}}}, {300, {{1}}}}, 65535,
         "\tGetTcp6Table2 failed with 31\n"},
        {"a refusal before the failure", {{100, {{1}}}, {201, {{3}}}}, 20,
         "Port 201 blocked by application 'bad.exe'. Cannot install.\n"},
    };
    for (const Case& c : cases) {
        resetFakePlatform();
        FakePlatform& fake = fakePlatform();
        fake.endpoints = c.endpoints;
        fake.names = {{1, "ok.exe"}, {3, "bad.exe"}};
        fake.failWalk = true;
        fake.walkFailure = {"GetTcp6Table2", 31};
        CheckRun r = runCheck({"ok.exe"});
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.output, c.line) << c.what;
        EXPECT_EQ(fake.probeStarts, 0) << c.what;
    }
}

// --- The bind probe after the endpoints ----------------------------------

TEST_F(PortScanTest, EveryBlockPortIsProbedInOrderWhenNothingIsHeld) {
    CheckRun r = runCheck({"ok.exe"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(fakePlatform().portsProbed, kEveryBlockPort);
    EXPECT_EQ(fakePlatform().probeStarts, 1);
}

struct ProbeCase {
    const char* what;
    std::map<uint16_t, ProbeAnswer> answers;
    uint16_t result;
    const char* line;
    std::vector<uint16_t> probed;
};

TEST_F(PortScanTest, APortThatCannotBeBoundRefusesWithItsBlocksCode) {
    const ProbeCase cases[] = {
        {"in use in zel+", {{101, kPortInUse}}, 10,
         "Port 101 blocked by application <unknown>. Cannot install.\n", {100, 101}},
        {"in use in HTTP", {{200, kPortInUse}}, 20,
         "Port 200 blocked by application <unknown>. Cannot install.\n", {100, 101, 200}},
        {"reserved in HTTPS", {{301, kPortReserved}}, 30,
         "Port 301 is reserved by the system or a security policy (see netsh int ipv4 show "
         "excludedportrange protocol=tcp). Cannot install.\n",
         kEveryBlockPort},
        {"the first in block order decides", {{300, kPortReserved}, {100, kPortInUse}}, 10,
         "Port 100 blocked by application <unknown>. Cannot install.\n", {100}},
        {"a probe that cannot be made", {{200, kProbeFailed}}, 65535,
         "\tsocket failed with 4\n", {100, 101, 200}},
    };
    for (const ProbeCase& c : cases) {
        resetFakePlatform();
        fakePlatform().probeAnswers = c.answers;
        CheckRun r = runCheck({"ok.exe"});
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.output, c.line) << c.what;
        EXPECT_EQ(fakePlatform().portsProbed, c.probed) << c.what;
        EXPECT_EQ(fakePlatform().probeStops, 1) << c.what;
    }
}

TEST_F(PortScanTest, AProbeThatCannotStartIsAFailedCheckNeverFree) {
    FakePlatform& fake = fakePlatform();
    fake.failProbeStart = true;
    fake.probeFailure = {"WSAStartup", 10091};
    CheckRun r = runCheck({"ok.exe"});
    EXPECT_EQ(r.result, 65535);
    EXPECT_EQ(r.output, "\tWSAStartup failed with 10091\n");
    EXPECT_TRUE(fake.portsProbed.empty());
    EXPECT_EQ(fake.probeStarts, 0);
    EXPECT_EQ(fake.probeStops, 0);
}

TEST_F(PortScanTest, NoProbeAfterARefusalByTheEndpoints) {
    FakePlatform& fake = fakePlatform();
    fake.names = {{3, "bad.exe"}};
    fake.endpoints = {{301, {{3}}}};
    fake.probeAnswers = {{100, kPortInUse}};
    CheckRun r = runCheck({"ok.exe"});
    EXPECT_EQ(r.result, 30);
    EXPECT_EQ(r.output, "Port 301 blocked by application 'bad.exe'. Cannot install.\n");
    EXPECT_EQ(fake.probeStarts, 0);
}

struct AllowedBesideProbeCase {
    const char* what;
    std::vector<FakeEndpoint> endpoints;  // all held by ok.exe
    std::map<uint16_t, ProbeAnswer> answers;
    uint16_t result;
    const char* line;
    std::vector<uint16_t> probed;
};

TEST_F(PortScanTest, OnlyAnAllowedEndpointThatStopsTheBindKeepsItsPortFromTheProbe) {
    // An allowed listener (or wildcard bind) would make the probe fail by
    // itself, so its port is left alone; an allowed endpoint that cannot stop
    // a wildcard bind explains no failure, and what fails there is refused.
    const AllowedBesideProbeCase cases[] = {
        {"stopping endpoints: their ports are not probed, whatever they would answer",
         {{101, {{1}}, true}, {300, {{1}}, true}}, {{101, kPortInUse}, {300, kPortInUse}}, 0,
         "", {100, 200, 201, 301}},
        {"a non-stopping endpoint beside a hidden holder: refused",
         {{200, {{1}}, false}}, {{200, kPortInUse}}, 20,
         "Port 200 blocked by application <unknown>. Cannot install.\n", {100, 101, 200}},
        {"a non-stopping endpoint on a port that binds: free", {{200, {{1}}, false}}, {}, 0, "",
         kEveryBlockPort},
        {"a stopping endpoint after a non-stopping one on the same port: not probed",
         {{301, {{1}}, false}, {301, {{1}}, true}}, {{301, kPortInUse}}, 0, "",
         {100, 101, 200, 201, 300}},
        {"a stopping endpoint before a non-stopping one on the same port: not probed",
         {{301, {{1}}, true}, {301, {{1}}, false}}, {{301, kPortInUse}}, 0, "",
         {100, 101, 200, 201, 300}},
        {"a stopping endpoint on one port leaves the next to the probe",
         {{100, {{1}}, true}, {101, {{1}}, false}}, {{101, kPortReserved}}, 10,
         "Port 101 is reserved by the system or a security policy (see netsh int ipv4 show "
         "excludedportrange protocol=tcp). Cannot install.\n",
         {101}},
    };
    for (const AllowedBesideProbeCase& c : cases) {
        resetFakePlatform();
        FakePlatform& fake = fakePlatform();
        fake.names = {{1, "ok.exe"}};
        fake.endpoints = c.endpoints;
        fake.probeAnswers = c.answers;
        CheckRun r = runCheck({"ok.exe"});
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.output, c.line) << c.what;
        EXPECT_EQ(fake.portsProbed, c.probed) << c.what;
    }
}

TEST_F(PortScanTest, TheProbeStopsAtTheLastPortAndNeverWraps) {
    // 65535-65536: only 65535 is a port; 0-4294967295 is no block a run can
    // reach the probe with, since it overlaps the others.
    CheckRun r = runCheck({"ok.exe"}, PortRange(65534, 65536), PortRange(200, 199),
                    PortRange(300, 299));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(fakePlatform().portsProbed, (std::vector<uint16_t>{65534, 65535}));
}

}  // namespace

#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"

namespace {

struct NumberCase {
    const char* text;
    uint16_t value;
};

TEST(ConvertNumberTest, ReadsLikeAtoiSaturatesAt32BitsAndKeepsTheLow16) {
    const NumberCase cases[] = {
        {"8080", 8080},
        {"0", 0},
        {"-1", 65535},
        {"abc", 0},
        {"", 0},
        {" 80x", 80},
        {"\t\n\v\f\r 42", 42},
        {"+7", 7},
        {"+-7", 0},
        {"- 7", 0},
        {"65535", 65535},
        {"65536", 0},
        {"65537", 1},
        {"2147483647", 65535},
        {"2147483648", 65535},            // saturates to 2147483647
        {"4294967396", 65535},            // would wrap to 100 without saturation
        {"99999999999999999999999", 65535},
        {"-2147483648", 0},
        {"-2147483649", 0},               // saturates to -2147483648
        {"-99999999999999999999999", 0},
        {"-65536", 0},
        {"-65535", 1},
        {"000000000000000000000080", 80},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(convertNumber(c.text), c.value) << '"' << c.text << '"';
    }
}

// Runs the command line against the fake platform and keeps what it printed.
struct Outcome {
    int status;
    std::string output;
};

Outcome runPortcheck(std::vector<const char*> args) {
    testing::internal::CaptureStdout();
    int status = runCommandLine(static_cast<int>(args.size()), args.data());
    return {status, testing::internal::GetCapturedStdout()};
}

class CommandLineTest : public testing::Test {
protected:
    void SetUp() override { resetFakePlatform(); }
    void TearDown() override { resetFakePlatform(); }
};

TEST_F(CommandLineTest, TooFewArgumentsPrintUsageAndMinusOne) {
    const std::string usage =
        "Usage: ./portcheck zel+Port httpPort httpsPort numberOfInstances allowedProgram1 "
        "allowedProgram2 ...\n\n\t the allowedProgram is the file name of the exe, e.g. "
        "kq_plom.exe\n ";
    const std::vector<std::vector<const char*>> shortLines = {
        {"./portcheck"},
        {"./portcheck", "100", "200", "300", "2"},
    };
    for (const auto& args : shortLines) {
        Outcome r = runPortcheck(args);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.output, usage);
    }
    EXPECT_TRUE(fakePlatform().walks.empty());

    Outcome empty = runPortcheck({});
    EXPECT_EQ(empty.status, -1);
    EXPECT_EQ(empty.output.rfind("Usage: portcheck zel+Port", 0), 0u) << empty.output;
}

struct OverlapLine {
    const char* zel;
    const char* http;
    const char* https;
    const char* instances;
    int status;
};

TEST_F(CommandLineTest, OverlappingBlocksEndSilentlyWithoutReadingTheTable) {
    fakePlatform().endpoints = {{100, {{42}}}};
    const OverlapLine cases[] = {
        {"100", "100", "300", "1", 1},
        {"100", "200", "100", "1", 2},
        {"100", "200", "200", "1", 3},
        {"100", "100", "100", "1", 1},
        {"100", "101", "102", "2", 1},
        {"0", "200", "300", "0", 1},   // 0-4294967295 swallows everything
        {"100", "0", "300", "0", 1},
        {"100", "200", "0", "0", 2},
        {"-1", "65535", "300", "1", 1},
    };
    for (const OverlapLine& c : cases) {
        Outcome r = runPortcheck({"portcheck", c.zel, c.http, c.https, c.instances, "app"});
        EXPECT_EQ(r.status, c.status) << c.zel << " " << c.http << " " << c.https << " " << c.instances;
        EXPECT_EQ(r.output, "");
    }
    EXPECT_TRUE(fakePlatform().walks.empty());
    EXPECT_TRUE(fakePlatform().portsProbed.empty());
}

TEST_F(CommandLineTest, DisjointBlocksRunTheScanAndPrintTheResultLine) {
    FakePlatform& fake = fakePlatform();
    fake.endpoints = {{101, {{7}}}, {201, {{8}}}};
    fake.names = {{7, "ok.exe"}, {8, "intruder"}};
    Outcome r = runPortcheck({"portcheck", "100", "200", "300", "2", "ok.exe"});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.output,
              "Port 201 blocked by application 'intruder'. Cannot install.\nResult: 20\n");
    ASSERT_EQ(fake.walks.size(), 1u);
    EXPECT_EQ(fake.walks[0].zel.first, 100u);
    EXPECT_EQ(fake.walks[0].zel.last, 101u);
    EXPECT_EQ(fake.walks[0].http.first, 200u);
    EXPECT_EQ(fake.walks[0].https.last, 301u);
}

TEST_F(CommandLineTest, ZeroInstancesCheckNothingButStillReadTheTable) {
    FakePlatform& fake = fakePlatform();
    fake.endpoints = {{100, {{7}}}};
    fake.names = {{7, "intruder"}};
    Outcome r = runPortcheck({"portcheck", "100", "200", "300", "0", "ok.exe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Result: 0\n");
    EXPECT_EQ(fake.walks.size(), 1u);
    EXPECT_TRUE(fake.namesAsked.empty());
    EXPECT_TRUE(fake.portsProbed.empty());
}

TEST_F(CommandLineTest, TableFailureIsPrintedAndReturnedAs65535) {
    fakePlatform().failWalk = true;
    fakePlatform().walkFailure = {"GetTcpTable2", 50};
    Outcome r = runPortcheck({"portcheck", "100", "200", "300", "2", "ok.exe"});
    EXPECT_EQ(r.status, 65535);
    EXPECT_EQ(r.output, "\tGetTcpTable2 failed with 50\nResult: 65535\n");
}

// The Windows entry point's answer when even its arguments find no memory:
// the check's own out-of-memory line and result line.
TEST_F(CommandLineTest, NoMemoryForTheArgumentsIsTheChecksOutOfMemoryAnswer) {
    testing::internal::CaptureStdout();
    int status = runOutOfMemory();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error allocating memory\nResult: 65535\n");
    EXPECT_EQ(status, 65535);
    EXPECT_TRUE(fakePlatform().walks.empty());
}

TEST_F(CommandLineTest, EveryAllowedNameIsPassedOnPastA16BitCount) {
    // 70,000 names: a 16-bit count would keep only 4,464 of them.
    FakePlatform& fake = fakePlatform();
    fake.endpoints = {{200, {{9}}}};
    fake.names = {{9, "last"}};
    std::vector<std::string> names(70000, "other");
    names.back() = "last";
    std::vector<const char*> args = {"portcheck", "100", "200", "300", "1"};
    for (const std::string& name : names) args.push_back(name.c_str());
    Outcome r = runPortcheck(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Result: 0\n");
}

}  // namespace

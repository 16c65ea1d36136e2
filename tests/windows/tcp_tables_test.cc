// The core and the Windows adapter together, against a scripted Windows
// (fake_win_api.cc): how the adapter reads both TCP tables (the two-query
// protocol, the process heap, the rows that count), names owners through
// Tool Help, and what the core prints of each answer.

#include "port_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_win_api.h"
#include "platform.h"
#include "windows_scan_test.h"

namespace {

class TcpTablesTest : public WindowsScanFixture {};

// The second query is made even when the first succeeded, and with room
// for rows that arrive in between whatever the first reported: a buffer of
// one row and headroom (a quarter of it and 32 rows), whether the system
// leaves the size alone on success or sets it to the 4 bytes of an empty
// table, as Wine does.
TEST_F(TcpTablesTest, EmptyTablesAreAskedTwiceTheSecondTimeWithHeadroom) {
    for (bool sizeReportedOnSuccess : {false, true}) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.sizeReportedOnSuccess = sizeReportedOnSuccess;
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.output, "");
        ASSERT_EQ(fake.querySizes.size(), 2u);
        EXPECT_EQ(fake.querySizes[0], 32u);
        EXPECT_EQ(fake.querySizes[1], 32u + 32u / 4 + 32u * 28u);
        ASSERT_EQ(fake.query6Sizes.size(), 2u);
        EXPECT_EQ(fake.query6Sizes[0], 64u);
        EXPECT_EQ(fake.query6Sizes[1], 64u + 64u / 4 + 32u * 60u);
        // A buffer per query, each released.
        EXPECT_EQ(fake.allocations, 4);
        EXPECT_EQ(fake.releases, 4);
        for (BOOL order : fake.queryOrders) EXPECT_TRUE(order);
        for (BOOL order : fake.query6Orders) EXPECT_TRUE(order);
    }
}

TEST_F(TcpTablesTest, TooSmallFirstBufferIsReplacedByOneOfTheReportedSize) {
    FakeWindows& fake = fakeWindows();
    for (uint16_t port = 1000; port < 1010; ++port) fake.rows.push_back(fakeRow(port, 5));
    fake.rows.push_back(fakeRow(301, 5));
    fake.processes = {{5, "ok.exe"}};
    for (int i = 0; i < 3; ++i) fake.rows6.push_back(fakeRow6("::", 8080, 5));
    CheckRun s = runCheck({"ok.exe"});
    EXPECT_EQ(s.result, 0);
    ASSERT_EQ(fake.querySizes.size(), 2u);
    // The reported size, and room for rows that arrive before the second
    // query: a quarter of it and 32 rows.
    EXPECT_EQ(fake.querySizes[1], (4u + 11u * 28u) * 5 / 4 + 32u * 28u);
    ASSERT_EQ(fake.query6Sizes.size(), 2u);
    EXPECT_EQ(fake.query6Sizes[1], (4u + 3u * 60u) * 5 / 4 + 32u * 60u);
    EXPECT_EQ(fake.allocations, 4);
}

struct FailureCase {
    const char* what;
    int failAllocationNumber;
    std::vector<ULONG> queryAnswers;
    size_t rows;
    const char* output;
};

TEST_F(TcpTablesTest, EachTableFailureHasItsLineAnd65535) {
    const FailureCase cases[] = {
        {"first allocation", 1, {}, 3, "Error allocating memory\n"},
        {"allocation of the reported size", 2, {}, 3, "Error allocating memory\n"},
        {"second query fails", 0, {0, 31}, 0, "\tGetTcpTable2 failed with 31\n"},
        {"table grew between the queries in each of three reads", 0, {0, 122, 0, 122, 0, 122}, 3,
         "\tGetTcpTable2 failed with 122\n"},
        {"no memory to read a changed table again", 3, {0, 122}, 3, "Error allocating memory\n"},
        {"no memory for the headroom of the read again", 4, {0, 14}, 3,
         "Error allocating memory\n"},
        {"first query fails, second is still made", 0, {50, 87}, 0,
         "\tGetTcpTable2 failed with 87\n"},
    };
    for (const FailureCase& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.failAllocationNumber = c.failAllocationNumber;
        fake.queryAnswers = c.queryAnswers;
        for (size_t i = 0; i < c.rows; ++i) fake.rows.push_back(fakeRow(100, 9));
        fake.processes = {{9, "intruder"}};

        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, 65535) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ(fake.snapshotsTaken, 0) << c.what;
        EXPECT_TRUE(fake.liveBlocks.empty()) << c.what;
        EXPECT_EQ(fake.allocations - (c.failAllocationNumber ? 1 : 0), fake.releases) << c.what;
        if (c.failAllocationNumber == 1) {
            EXPECT_TRUE(fake.querySizes.empty()) << c.what;
        }
        // Without the IPv4 table the IPv6 one is not asked for.
        EXPECT_TRUE(fake.query6Sizes.empty()) << c.what;
    }
}

struct Ipv6FailureCase {
    const char* what;
    int failAllocationNumber;  // the IPv4 table takes allocations 1 and 2
    std::vector<ULONG> query6Answers;
    const char* output;
};

TEST_F(TcpTablesTest, EachIpv6TableFailureHasItsLineAnd65535) {
    const Ipv6FailureCase cases[] = {
        {"first allocation", 3, {}, "Error allocating memory\n"},
        {"allocation of the reported size", 4, {}, "Error allocating memory\n"},
        {"second query fails", 0, {0, 31}, "\tGetTcp6Table2 failed with 31\n"},
        {"table grew between the queries in each of three reads", 0, {0, 122, 0, 122, 0, 122},
         "\tGetTcp6Table2 failed with 122\n"},
        {"no memory to read a changed table again", 5, {0, 14}, "Error allocating memory\n"},
        {"no IPv6 stack at first, then another failure", 0, {50, 87},
         "\tGetTcp6Table2 failed with 87\n"},
    };
    for (const Ipv6FailureCase& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.failAllocationNumber = c.failAllocationNumber;
        fake.query6Answers = c.query6Answers;
        // Enough rows in each table for a second buffer. The IPv4 rows pass
        // (the allowed owner's, one outside the blocks); the IPv6 rows'
        // owner would refuse: a failed table is never half read.
        fake.rows = {fakeRow(100, 7), fakeRow(5000, 9)};
        fake.rows6 = {fakeRow6("::", 200, 9), fakeRow6("::", 201, 9)};
        fake.processes = {{7, "ok.exe"}, {9, "intruder"}};

        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, 65535) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ(fake.snapshotsTaken, 1) << c.what;
        EXPECT_EQ(fake.socketsOpened, 0) << c.what;
        EXPECT_EQ(fake.allocations - (c.failAllocationNumber ? 1 : 0), fake.releases) << c.what;
    }
}

TEST_F(TcpTablesTest, WithoutAnIpv6StackTheIpv4TableAloneDecides) {
    struct Case {
        std::vector<ULONG> query6Answers;
        uint16_t result;
        const char* output;
    };
    // The IPv4 rows pass; an IPv6 row would refuse at 101 if it were read.
    const Case cases[] = {
        {{50, 50}, 0, ""},
        // The second answer counts, as for the IPv4 table.
        {{0, 50}, 0, ""},
        {{50, 0}, 10, "Port 101 blocked by application 'intruder'. Cannot install.\n"},
    };
    for (const Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.query6Answers = c.query6Answers;
        fake.rows = {fakeRow(100, 7), fakeRow(200, 7)};
        fake.rows6 = {fakeRow6("::", 101, 8)};
        fake.processes = {{7, "ok.exe"}, {8, "intruder"}};
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.output, c.output);
        EXPECT_EQ(fake.query6Sizes.size(), 2u);
    }
}

// An IPv4 refusal is true whatever the IPv6 table holds: that table is not
// read after it, so it cannot fail the run; without one, a failing IPv6
// table fails it.
TEST_F(TcpTablesTest, TheIpv6TableIsReadOnlyWhenTheIpv4RowsPass) {
    struct Case {
        const char* what;
        DWORD ipv4Owner;
        std::vector<ULONG> query6Answers;
        int failAllocationNumber;
        uint16_t result;
        const char* output;
        size_t ipv6Queries;
    };
    const Case cases[] = {
        {"IPv4 refusal, IPv6 table failing", 8, {0, 31}, 0, 20,
         "Port 200 blocked by application 'intruder'. Cannot install.\n", 0},
        {"IPv4 refusal, IPv6 table growing", 8, {0, 122, 0, 122, 0, 122}, 0, 20,
         "Port 200 blocked by application 'intruder'. Cannot install.\n", 0},
        {"IPv4 refusal, no memory for the IPv6 table", 8, {}, 3, 20,
         "Port 200 blocked by application 'intruder'. Cannot install.\n", 0},
        {"IPv4 pass, IPv6 table failing", 7, {0, 31}, 0, 65535,
         "\tGetTcp6Table2 failed with 31\n", 2},
        {"IPv4 pass, IPv6 table growing in each of three reads", 7, {0, 122, 0, 122, 0, 122}, 0,
         65535, "\tGetTcp6Table2 failed with 122\n", 6},
    };
    for (const Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = {fakeRow(100, 7), fakeRow(200, c.ipv4Owner)};
        fake.rows6 = {fakeRow6("::", 101, 8), fakeRow6("::1", 5000, 8)};
        fake.processes = {{7, "ok.exe"}, {8, "intruder"}};
        fake.query6Answers = c.query6Answers;
        fake.failAllocationNumber = c.failAllocationNumber;
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ(fake.query6Sizes.size(), c.ipv6Queries) << c.what;
        // A buffer per query, released; none asked for the IPv6 table after
        // a refusal.
        EXPECT_EQ(fake.allocations, 2 + static_cast<int>(c.ipv6Queries)) << c.what;
        EXPECT_TRUE(fake.liveBlocks.empty()) << c.what;
    }
}

// Rows that arrive while a table is read: within the headroom the table is
// read whole, the new rows with it; past it the second query fails, nothing
// of that read is used, and the table is read again from the start, up to
// three reads in all. The last row to arrive is the intruder's: the answer
// is 30 only when the table was read whole.
TEST_F(TcpTablesTest, ATableThatGrowsWhileItIsReadIsReadWholeOrNotAtAll) {
    struct Case {
        const char* what;
        size_t rows;  // in the end
        std::vector<size_t> yetToArrive;
        bool ipv6;
        uint16_t result;
        const char* output;
        size_t queries;
    };
    const char* refused = "Port 300 blocked by application 'intruder'. Cannot install.\n";
    // 400 rows take 4 + 400 x 28 bytes; the headroom of a quarter of that
    // and 32 rows holds 132 rows more (of 60 bytes: 132 rows as well). The
    // table that keeps growing gains 300 rows a read, more than the
    // headroom of 400, 700 and 1,000 rows holds (132, 207 and 282 rows).
    const std::vector<size_t> keepsGrowing = {900, 600, 600, 300, 300};
    const Case cases[] = {
        {"one row more", 401, {1}, false, 30, refused, 2},
        {"as many as the headroom holds", 532, {132}, false, 30, refused, 2},
        {"one past the headroom, then it settles", 533, {133}, false, 30, refused, 4},
        {"past the headroom in two reads, then it settles", 1300, {900, 600, 600, 300}, false, 30,
         refused, 6},
        {"a small table and 32 rows", 34, {32}, false, 30, refused, 2},
        {"a small table and 33 rows, then it settles", 35, {33}, false, 30, refused, 4},
        {"it keeps outgrowing the headroom", 1300, keepsGrowing, false, 65535,
         "\tGetTcpTable2 failed with 122\n", 6},
        {"the IPv6 table, as many as the headroom holds", 532, {132}, true, 30, refused, 2},
        {"the IPv6 table, one past the headroom, then it settles", 533, {133}, true, 30, refused,
         4},
        {"the IPv6 table keeps outgrowing the headroom", 1300, keepsGrowing, true, 65535,
         "\tGetTcp6Table2 failed with 122\n", 6},
    };
    for (const Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.processes = {{7, "ok.exe"}, {8, "intruder"}};
        for (size_t i = 0; i < c.rows; ++i) {
            bool last = i + 1 == c.rows;
            uint16_t port = last ? 300 : static_cast<uint16_t>(i % 2 ? 100 : 6000);
            if (c.ipv6) {
                fake.rows6.push_back(fakeRow6("::", port, last ? 8 : 7));
            } else {
                fake.rows.push_back(fakeRow(port, last ? 8 : 7));
            }
        }
        (c.ipv6 ? fake.rows6YetToArrive : fake.rowsYetToArrive) = c.yetToArrive;
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ((c.ipv6 ? fake.query6Sizes : fake.querySizes).size(), c.queries) << c.what;
        // A buffer per query, every one released.
        EXPECT_EQ(fake.allocations, static_cast<int>(fake.querySizes.size() +
                                                      fake.query6Sizes.size())) << c.what;
        EXPECT_EQ(fake.releases, fake.allocations) << c.what;
        EXPECT_TRUE(fake.liveBlocks.empty()) << c.what;
    }
}

// A table of no row or one fits the first query's buffer, which then
// answers 0; rows that arrive before the second query must still fit, in
// one read, whether the system reports the size the rows took on success
// (as Wine does: 4 bytes for an empty table) or leaves it alone.
TEST_F(TcpTablesTest, ASmallTableThatGrowsBeforeTheSecondQueryIsReadInOneRead) {
    struct Case {
        const char* what;
        std::vector<MIB_TCPROW2> rows;
        size_t yetToArrive;
        std::vector<MIB_TCP6ROW2> rows6;
        size_t yetToArrive6;
        uint16_t result;
        uint16_t port;
        size_t queries6;
    };
    const Case cases[] = {
        {"no row, then one", {fakeRow(300, 8)}, 1, {}, 0, 30, 300, 0},
        {"one row, then two", {fakeRow(100, 7), fakeRow(300, 8)}, 1, {}, 0, 30, 300, 0},
        {"no row, then two", {fakeRow(100, 7), fakeRow(200, 8)}, 2, {}, 0, 20, 200, 0},
        {"IPv6: no row, then one", {fakeRow(100, 7)}, 0, {fakeRow6("::", 200, 8)}, 1, 20, 200,
         2},
        {"IPv6: one row, then two", {}, 0, {fakeRow6("::1", 5000, 7), fakeRow6("::", 301, 8)},
         1, 30, 301, 2},
    };
    for (bool sizeReportedOnSuccess : {false, true}) {
        for (const Case& c : cases) {
            resetFakeWindows();
            FakeWindows& fake = fakeWindows();
            fake.sizeReportedOnSuccess = sizeReportedOnSuccess;
            fake.processes = {{7, "ok.exe"}, {8, "intruder"}};
            fake.rows = c.rows;
            fake.rowsYetToArrive = {c.yetToArrive};
            fake.rows6 = c.rows6;
            fake.rows6YetToArrive = {c.yetToArrive6};
            CheckRun s = runCheck({"ok.exe"});
            std::string what = std::string(c.what) + (sizeReportedOnSuccess ? ", size told" : "");
            EXPECT_EQ(s.result, c.result) << what;
            EXPECT_EQ(s.output, "Port " + std::to_string(c.port) +
                                    " blocked by application 'intruder'. Cannot install.\n")
                << what;
            EXPECT_EQ(fake.querySizes.size(), 2u) << what;
            EXPECT_EQ(fake.query6Sizes.size(), c.queries6) << what;
            EXPECT_TRUE(fake.liveBlocks.empty()) << what;
        }
    }
}

// The answers that mean the table changed under the read, 122 and Wine's
// 14, have the table read again from the start, up to three reads; any
// other answer fails at once. The IPv4 rows pass; the IPv6 table refuses
// at 200 when it is read.
TEST_F(TcpTablesTest, AReadSpoiledByChangeIsReadAgainUpToThreeReads) {
    struct Case {
        const char* what;
        std::vector<ULONG> queryAnswers;
        std::vector<ULONG> query6Answers;
        uint16_t result;
        const char* output;
        size_t queries;
        size_t queries6;
    };
    const char* refused = "Port 200 blocked by application 'intruder'. Cannot install.\n";
    const Case cases[] = {
        {"122 once, then read whole", {0, 122}, {}, 20, refused, 4, 2},
        {"14 once, then read whole", {0, 14}, {}, 20, refused, 4, 2},
        {"122, then 14, then read whole", {0, 122, 0, 14}, {}, 20, refused, 6, 2},
        {"122 in three reads", {0, 122, 0, 122, 0, 122}, {}, 65535,
         "\tGetTcpTable2 failed with 122\n", 6, 0},
        {"14 in three reads", {0, 14, 0, 14, 0, 14}, {}, 65535,
         "\tGetTcpTable2 failed with 14\n", 6, 0},
        {"the last read's answer is the one told", {0, 14, 0, 14, 0, 122}, {}, 65535,
         "\tGetTcpTable2 failed with 122\n", 6, 0},
        {"a change, then another failure, fails at once", {0, 14, 0, 31}, {}, 65535,
         "\tGetTcpTable2 failed with 31\n", 4, 0},
        {"another failure is not read again", {0, 8}, {}, 65535,
         "\tGetTcpTable2 failed with 8\n", 2, 0},
        {"the first query's answer is not judged", {14, 0}, {}, 20, refused, 2, 2},
        {"IPv6: 14 once, then read whole", {}, {0, 14}, 20, refused, 2, 4},
        {"IPv6: 122 in three reads", {}, {0, 122, 0, 122, 0, 122}, 65535,
         "\tGetTcp6Table2 failed with 122\n", 2, 6},
        {"each table has reads of its own", {0, 122, 0, 122}, {0, 14, 0, 122}, 20, refused, 6,
         6},
    };
    for (const Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = {fakeRow(100, 7), fakeRow(5000, 8)};
        fake.rows6 = {fakeRow6("::", 200, 8)};
        fake.processes = {{7, "ok.exe"}, {8, "intruder"}};
        fake.queryAnswers = c.queryAnswers;
        fake.query6Answers = c.query6Answers;
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ(fake.querySizes.size(), c.queries) << c.what;
        EXPECT_EQ(fake.query6Sizes.size(), c.queries6) << c.what;
        // Every read starts again with the one-row buffer.
        for (size_t i = 0; i < fake.querySizes.size(); i += 2) {
            EXPECT_EQ(fake.querySizes[i], 32u) << c.what;
        }
        for (size_t i = 0; i < fake.query6Sizes.size(); i += 2) {
            EXPECT_EQ(fake.query6Sizes[i], 64u) << c.what;
        }
        EXPECT_EQ(fake.allocations, static_cast<int>(c.queries + c.queries6)) << c.what;
        EXPECT_EQ(fake.releases, fake.allocations) << c.what;
        EXPECT_TRUE(fake.liveBlocks.empty()) << c.what;
    }
}

struct Ipv6Case {
    const char* what;
    std::vector<MIB_TCPROW2> rows;
    std::vector<MIB_TCP6ROW2> rows6;
    std::vector<FakeProcess> processes;
    uint16_t result;
    const char* output;
    int snapshots;
};

TEST_F(TcpTablesTest, UnspecifiedAndMappedIpv6RowsCountAfterEveryIpv4Row) {
    const std::vector<FakeProcess> owners = {{7, "ok.exe"}, {8, "intruder"}, {9, "other"}};
    const Ipv6Case cases[] = {
        {"dual-mode [::] listener refused", {}, {fakeRow6("::", 200, 8)}, owners, 20,
         "Port 200 blocked by application 'intruder'. Cannot install.\n", 1},
        {"dual-mode [::] listener allowed", {}, {fakeRow6("::", 200, 7)}, owners, 0, "", 1},
        {"IPv4-mapped address refused", {}, {fakeRow6("::ffff:127.0.0.1", 301, 8)}, owners, 30,
         "Port 301 blocked by application 'intruder'. Cannot install.\n", 1},
        {"mapped 0.0.0.0 is mapped too", {}, {fakeRow6("::ffff:0.0.0.0", 100, 8)}, owners, 10,
         "Port 100 blocked by application 'intruder'. Cannot install.\n", 1},
        {"other IPv6 addresses are not looked at", {},
         {fakeRow6("::1", 200, 8), fakeRow6("2001:db8::1", 200, 8), fakeRow6("fe80::1", 200, 8),
          fakeRow6("::127.0.0.1", 200, 8), fakeRow6("::fffe:127.0.0.1", 200, 8),
          fakeRow6("64:ff9b::127.0.0.1", 200, 8), fakeRow6("1::", 200, 8)},
         owners, 0, "", 0},
        {"an IPv6 row with owner 0 is passed over", {}, {fakeRow6("::", 200, 0)}, owners, 0, "",
         0},
        {"every IPv4 row comes first", {fakeRow(100, 7), fakeRow(300, 9)},
         {fakeRow6("::", 100, 8)}, owners, 30,
         "Port 300 blocked by application 'other'. Cannot install.\n", 2},
        // Owner 7 is named once, at its IPv4 row.
        {"IPv4 rows pass, then the IPv6 table's order decides",
         {fakeRow(100, 7)},
         {fakeRow6("::1", 200, 9), fakeRow6("::ffff:10.0.0.1", 301, 7),
          fakeRow6("::ffff:10.0.0.2", 101, 9), fakeRow6("::", 200, 8)},
         owners, 10, "Port 101 blocked by application 'other'. Cannot install.\n", 2},
        {"an IPv6 owner that cannot be named is unknown", {}, {fakeRow6("::", 201, 12)}, owners,
         20, "Port 201 blocked by application <unknown>. Cannot install.\n", 1},
    };
    for (const Ipv6Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = c.rows;
        fake.rows6 = c.rows6;
        fake.processes = c.processes;
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_EQ(fake.snapshotsTaken, c.snapshots) << c.what;
        EXPECT_TRUE(fake.liveBlocks.empty()) << c.what;
    }
}

struct RefusalCase {
    const char* what;
    std::vector<MIB_TCPROW2> rows;
    std::vector<FakeProcess> processes;
    std::vector<const char*> allowed;
    uint16_t result;
    const char* output;
};

TEST_F(TcpTablesTest, FirstRefusedRowInTableOrderDecides) {
    const RefusalCase cases[] = {
        {"foreign owner in the zel+ block", {fakeRow(101, 7)}, {{7, "intruder"}}, {"ok.exe"},
         10, "Port 101 blocked by application 'intruder'. Cannot install.\n"},
        {"foreign owner in the HTTP block", {fakeRow(200, 7)}, {{7, "intruder"}}, {"ok.exe"},
         20, "Port 200 blocked by application 'intruder'. Cannot install.\n"},
        {"foreign owner in the HTTPS block", {fakeRow(301, 7)}, {{7, "intruder"}}, {"ok.exe"},
         30, "Port 301 blocked by application 'intruder'. Cannot install.\n"},
        {"allowed owner passes", {fakeRow(200, 7)}, {{7, "ok.exe"}}, {"ok.exe"}, 0, ""},
        {"only the last list entry matches", {fakeRow(200, 7)}, {{7, "ok.exe"}},
         {"a.exe", "b.exe", "ok.exe"}, 0, ""},
        {"letter case counts", {fakeRow(200, 7)}, {{7, "OK.exe"}}, {"ok.exe"}, 20,
         "Port 200 blocked by application 'OK.exe'. Cannot install.\n"},
        {"no directory part is stripped", {fakeRow(200, 7)}, {{7, "ok.exe"}}, {"C:\\bin\\ok.exe"},
         20, "Port 200 blocked by application 'ok.exe'. Cannot install.\n"},
        {"a prefix is not a match", {fakeRow(200, 7)}, {{7, "ok.exe"}}, {"ok"}, 20,
         "Port 200 blocked by application 'ok.exe'. Cannot install.\n"},
        {"the remote port is never tested", {fakeRow(5000, 7, 200, 5)}, {{7, "intruder"}},
         {"ok.exe"}, 0, ""},
        {"ports outside every block pass", {fakeRow(99, 7), fakeRow(102, 7), fakeRow(302, 7)},
         {{7, "intruder"}}, {"ok.exe"}, 0, ""},
        {"allowed then foreign on the same port", {fakeRow(200, 7), fakeRow(200, 8)},
         {{7, "ok.exe"}, {8, "intruder"}}, {"ok.exe"}, 20,
         "Port 200 blocked by application 'intruder'. Cannot install.\n"},
        {"the earlier row decides over a later one",
         {fakeRow(300, 8), fakeRow(100, 9)}, {{8, "first"}, {9, "second"}}, {"ok.exe"}, 30,
         "Port 300 blocked by application 'first'. Cannot install.\n"},
        {"an owner that has vanished is unknown", {fakeRow(101, 7)}, {{8, "ok.exe"}},
         {"ok.exe"}, 10, "Port 101 blocked by application <unknown>. Cannot install.\n"},
        {"an unnamed owner is unknown even if the list holds an empty name", {fakeRow(101, 7)},
         {{7, ""}}, {""}, 10, "Port 101 blocked by application <unknown>. Cannot install.\n"},
        {"every state counts alike", {fakeRow(201, 7, 40000, 11)}, {{7, "intruder"}},
         {"ok.exe"}, 20, "Port 201 blocked by application 'intruder'. Cannot install.\n"},
    };
    for (const RefusalCase& c : cases) {
        resetFakeWindows();
        fakeWindows().rows = c.rows;
        fakeWindows().processes = c.processes;
        CheckRun s = runCheck(c.allowed);
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.output, c.output) << c.what;
        EXPECT_TRUE(fakeWindows().liveBlocks.empty()) << c.what;
        EXPECT_TRUE(fakeWindows().liveHandles.empty()) << c.what;
    }
}

TEST_F(TcpTablesTest, OwnerZeroIsPassedOverWithoutALookup) {
    FakeWindows& fake = fakeWindows();
    fake.rows = {fakeRow(100, 0), fakeRow(200, 0, 0, 11)};
    CheckRun s = runCheck({"ok.exe"});
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(fake.snapshotsTaken, 0);
}

TEST_F(TcpTablesTest, OneSnapshotPerOwnerInABlockAndNoMoreAfterARefusal) {
    FakeWindows& fake = fakeWindows();
    fake.rows = {fakeRow(100, 7), fakeRow(5000, 7), fakeRow(101, 7), fakeRow(200, 8),
                 fakeRow(201, 7), fakeRow(300, 7)};
    fake.processes = {{7, "ok.exe"}, {8, "intruder"}};
    CheckRun s = runCheck({"ok.exe"});
    EXPECT_EQ(s.result, 20);
    // 100 names 7, 101 reuses that, 5000 is outside, 200 names 8 and ends
    // the walk.
    EXPECT_EQ(fake.snapshotsTaken, 2);
    EXPECT_EQ(fake.handlesClosed, 2);
}

// A busy allowed server's rows cost one snapshot in all, not one each.
TEST_F(TcpTablesTest, ThousandsOfRowsOfThreeOwnersTakeThreeSnapshots) {
    FakeWindows& fake = fakeWindows();
    const uint16_t ports[] = {100, 101, 200, 201, 300, 301};
    for (size_t i = 0; i < 9000; ++i) {
        DWORD owner = i < 5000 ? (i % 3 == 0 ? 7 : 8) : (i % 2 == 0 ? 9 : 7);
        fake.rows.push_back(fakeRow(ports[i % 6], owner));
        if (i % 10 == 0) fake.rows.push_back(fakeRow(5000, 9));  // outside every block
    }
    // Pid 9's first row, on 200, comes after 5,000 allowed rows in blocks.
    fake.processes = {{4, "system"}, {7, "server.exe"}, {8, "helper.exe"}, {9, "intruder"}};
    CheckRun s = runCheck({"server.exe", "helper.exe"});
    EXPECT_EQ(s.result, 20);
    EXPECT_EQ(s.output, "Port 200 blocked by application 'intruder'. Cannot install.\n");
    EXPECT_EQ(fake.snapshotsTaken, 3);
}

TEST_F(TcpTablesTest, ManyDistinctOwnersAreEachNamedOnce) {
    FakeWindows& fake = fakeWindows();
    // Pids as Windows hands them out (multiples of 4) and a few near the top
    // of the range, each with three rows spread over the table.
    std::vector<DWORD> pids;
    for (DWORD pid = 4; pids.size() < 1000; pid += 4) pids.push_back(pid);
    for (DWORD pid : {4294967295u, 4294967294u, 2147483648u, 65536u * 4}) pids.push_back(pid);
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = 0; i < pids.size(); ++i) {
            size_t at = pass == 1 ? pids.size() - 1 - i : i;
            fake.rows.push_back(fakeRow(static_cast<uint16_t>(100 + at % 2), pids[at]));
        }
    }
    for (DWORD pid : pids) fake.processes.push_back({pid, "ok.exe"});
    fake.rows.push_back(fakeRow(300, 3));
    fake.processes.push_back({3, "intruder"});

    CheckRun s = runCheck({"ok.exe"});
    EXPECT_EQ(s.result, 30);
    EXPECT_EQ(s.output, "Port 300 blocked by application 'intruder'. Cannot install.\n");
    EXPECT_EQ(fake.snapshotsTaken, static_cast<int>(pids.size()) + 1);
}

// The core keeps the owners it let through (its memo, which the Windows
// adapter makes possible by handing owners out unnamed, with the pid alone
// telling them apart): 40 allowed owners with three rows each cost 40
// snapshots, plus one each for the other allowed owner and the intruder.
// The tables are the adapter's only blocks from the process heap.
TEST_F(TcpTablesTest, ManyAllowedOwnersAreEachNamedOnce) {
    FakeWindows& fake = fakeWindows();
    for (int pass = 0; pass < 3; ++pass) {
        for (DWORD pid = 10; pid < 50; ++pid) fake.rows.push_back(fakeRow(200, pid));
    }
    fake.rows.push_back(fakeRow(201, 60));
    fake.rows.push_back(fakeRow(300, 61));
    for (DWORD pid = 10; pid < 50; ++pid) fake.processes.push_back({pid, "ok.exe"});
    fake.processes.push_back({60, "other.exe"});
    fake.processes.push_back({61, "intruder"});

    CheckRun s = runCheck({"ok.exe", "other.exe"});
    EXPECT_EQ(s.result, 30);
    EXPECT_EQ(s.output, "Port 300 blocked by application 'intruder'. Cannot install.\n");
    EXPECT_EQ(fake.snapshotsTaken, 40 + 2);
    // The IPv4 table's two buffers; the IPv6 table is not read after a
    // refusal.
    EXPECT_EQ(fake.allocations, 2);
}

TEST_F(TcpTablesTest, LaterBlockOverridesAnEarlierOneWhenTheyShareAPort) {
    struct Case {
        PortRange zel, http, https;
        uint16_t result;
    };
    const Case cases[] = {
        {{150, 160}, {150, 160}, {150, 160}, 30},
        {{150, 160}, {150, 160}, {300, 301}, 20},
        {{150, 160}, {400, 401}, {150, 160}, 30},
    };
    for (const Case& c : cases) {
        resetFakeWindows();
        fakeWindows().rows = {fakeRow(155, 7)};
        fakeWindows().processes = {{7, "intruder"}};
        CheckRun s = runCheck({"ok.exe"}, c.zel, c.http, c.https);
        EXPECT_EQ(s.result, c.result);
    }
}

TEST_F(TcpTablesTest, SnapshotFailuresMakeTheOwnerUnknown) {
    struct Case {
        const char* what;
        bool failSnapshot;
        bool failFirstEntry;
    };
    const Case cases[] = {{"snapshot cannot be taken", true, false},
                          {"first entry cannot be read", false, true}};
    for (const Case& c : cases) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = {fakeRow(300, 7)};
        fake.processes = {{7, "ok.exe"}};
        fake.failSnapshot = c.failSnapshot;
        fake.failFirstEntry = c.failFirstEntry;
        CheckRun s = runCheck({"ok.exe"});
        EXPECT_EQ(s.result, 30) << c.what;
        EXPECT_EQ(s.output, "Port 300 blocked by application <unknown>. Cannot install.\n")
            << c.what;
        EXPECT_EQ(fake.snapshotsTaken, fake.handlesClosed) << c.what;
    }
}

TEST_F(TcpTablesTest, A259CharacterNameIsPrintedWhole) {
    std::string longName(255, 'n');
    longName += ".exe";
    ASSERT_EQ(longName.size(), 259u);
    fakeWindows().rows = {fakeRow(100, 7)};
    fakeWindows().processes = {{7, longName}};
    CheckRun s = runCheck({"ok.exe"});
    EXPECT_EQ(s.result, 10);
    EXPECT_EQ(s.output, "Port 100 blocked by application '" + longName + "'. Cannot install.\n");
}

// The adapter alone: only rows whose port is in a block are handed out, in
// table order, each with its one owner unnamed and no start time.
TEST_F(TcpTablesTest, OnlyRowsInABlockAreHandedOutEachWithItsOwnerUnnamed) {
    FakeWindows& fake = fakeWindows();
    fake.rows = {fakeRow(99, 7), fakeRow(100, 7), fakeRow(5000, 8), fakeRow(301, 8),
                 fakeRow(201, 0), fakeRow(302, 9)};
    fake.rows6 = {fakeRow6("::1", 200, 9), fakeRow6("::", 200, 10),
                  fakeRow6("::ffff:127.0.0.1", 5000, 11)};
    struct Seen {
        uint16_t port;
        uint32_t pid;
        uint64_t startTime;
        bool unnamed;
        uint32_t ownerCount;
    };
    std::vector<Seen> seen;
    auto record = [](const BlockEndpoint& endpoint, void* context) -> uint16_t {
        static_cast<std::vector<Seen>*>(context)->push_back(
            {endpoint.port, endpoint.owners[0].pid, endpoint.owners[0].startTime,
             endpoint.owners[0].name == nullptr, endpoint.ownerCount});
        return 0;
    };
    PlatformFailure failure{"", 0};
    uint16_t stopCode = 1;
    EXPECT_TRUE(
        visitBlockEndpoints(PortBlocks{kZel, kHttp, kHttps}, record, &seen, &stopCode, &failure));
    EXPECT_EQ(stopCode, 0);
    ASSERT_EQ(seen.size(), 3u);
    const uint16_t ports[] = {100, 301, 200};
    const uint32_t pids[] = {7, 8, 10};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].port, ports[i]);
        EXPECT_EQ(seen[i].pid, pids[i]);
        EXPECT_EQ(seen[i].startTime, 0u);
        EXPECT_TRUE(seen[i].unnamed);
        EXPECT_EQ(seen[i].ownerCount, 1u);
    }
    EXPECT_EQ(fake.snapshotsTaken, 0);
}

// A visitor's non-zero answer ends the walk with it, the tables released,
// and is told apart from a failed walk whatever its value.
TEST_F(TcpTablesTest, TheVisitorsAnswerEndsTheWalk) {
    for (uint16_t answer : {uint16_t{10}, uint16_t{65535}}) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = {fakeRow(100, 7), fakeRow(101, 8)};
        fake.rows6 = {fakeRow6("::", 200, 9)};
        struct Visits {
            uint16_t answer;
            int count;
        } visits{answer, 0};
        auto refuse = [](const BlockEndpoint&, void* context) -> uint16_t {
            auto* v = static_cast<Visits*>(context);
            ++v->count;
            return v->answer;
        };
        PlatformFailure failure{"untouched", 0};
        uint16_t stopCode = 0;
        EXPECT_TRUE(visitBlockEndpoints(PortBlocks{kZel, kHttp, kHttps}, refuse, &visits,
                                        &stopCode, &failure));
        EXPECT_EQ(stopCode, answer);
        EXPECT_EQ(visits.count, 1);
        EXPECT_STREQ(failure.call, "untouched");
        EXPECT_TRUE(fake.query6Sizes.empty()) << "the IPv6 table read after a refusal";
    }
}

TEST_F(TcpTablesTest, NoMemoryForATableIsKOutOfMemoryOfItsCall) {
    for (int allocation : {1, 2, 3, 4}) {
        resetFakeWindows();
        FakeWindows& fake = fakeWindows();
        fake.rows = {fakeRow(100, 7), fakeRow(101, 8)};
        fake.rows6 = {fakeRow6("::", 200, 9), fakeRow6("::", 201, 9)};
        fake.failAllocationNumber = allocation;
        PlatformFailure failure{"", 0};
        uint16_t stopCode = 1;
        auto pass = [](const BlockEndpoint&, void*) -> uint16_t { return 0; };
        EXPECT_FALSE(visitBlockEndpoints(PortBlocks{kZel, kHttp, kHttps}, pass, nullptr,
                                         &stopCode, &failure));
        EXPECT_EQ(stopCode, 0);
        EXPECT_STREQ(failure.call, allocation <= 2 ? "GetTcpTable2" : "GetTcp6Table2");
        EXPECT_EQ(failure.code, kOutOfMemory);
        // Every block that was given released; the refused one counted too.
        EXPECT_EQ(fake.allocations - 1, fake.releases);
        EXPECT_TRUE(fake.liveBlocks.empty());
    }
    resetFakeWindows();
}

TEST(NameOwnerTest, NamesTheFirstMatchFromASnapshotOfItsOwnAndWalksTheWholeList) {
    resetFakeWindows();
    FakeWindows& fake = fakeWindows();
    fake.processes = {{4, "system"}, {7, "first.exe"}, {7, "second.exe"}, {9, "last.exe"}};
    char name[kProcessNameSize];

    nameOwner(EndpointOwner{7, 0, nullptr}, name);
    EXPECT_STREQ(name, "first.exe");
    nameOwner(EndpointOwner{9, 0, nullptr}, name);
    EXPECT_STREQ(name, "last.exe");
    std::memset(name, 'x', sizeof name);
    nameOwner(EndpointOwner{12345, 0, nullptr}, name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(fake.snapshotsTaken, 3);
    EXPECT_EQ(fake.handlesClosed, 3);
    // The miss read every entry once and nothing past the end.
    EXPECT_EQ(fake.entriesRead.size(), 2u + 4u + 4u);
    resetFakeWindows();
}

}  // namespace

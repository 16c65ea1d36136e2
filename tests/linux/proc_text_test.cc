// The readers of /proc's text: socket links, executable names, a process's
// start time and an io_uring's registered files, fed crafted text; and the
// line reader that hands them a file's lines.

#include "linux/proc_text.h"
#include "linux/procfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace linux_platform;

// ---- parseSocketLink ------------------------------------------------------

struct SocketLinkCase {
    std::string link;
    bool accepted;
    uint32_t inode;
};

TEST(ParseSocketLinkTest, OnlyADecimalInodeInSocketBracketsIsAccepted) {
    const SocketLinkCase cases[] = {
        {"socket:[123]", true, 123},
        {"socket:[0]", true, 0},
        {"socket:[4294967295]", true, 4294967295u},
        {"socket:[4294967296]", false, 0},
        {"socket:[99999999999999999999999]", false, 0},
        {"socket:[]", false, 0},
        {"socket:[12a]", false, 0},
        {"socket:[-1]", false, 0},
        {"socket:[ 1]", false, 0},
        {"socket:[123", false, 0},
        {"socket:123]", false, 0},
        {"socket:[1]]", false, 0},
        {"socket:[1] ", false, 0},
        {"pipe:[5]", false, 0},
        {"anon_inode:[eventpoll]", false, 0},
        {"/tmp/socket:[5]", false, 0},
        {"socket:[", false, 0},
        {"", false, 0},
    };
    for (const SocketLinkCase& c : cases) {
        // Exactly the link's bytes, no terminating NUL, as readlink gives
        // them: a read past the end shows under ASan.
        std::vector<char> text(c.link.begin(), c.link.end());
        uint32_t inode = 0xDEADBEEF;
        bool accepted = parseSocketLink(text.data(), text.size(), &inode);
        EXPECT_EQ(accepted, c.accepted) << '"' << c.link << '"';
        if (c.accepted && accepted) {
            EXPECT_EQ(inode, c.inode) << c.link;
        }
    }
}

// ---- exeFileName ----------------------------------------------------------

struct ExeNameCase {
    const char* what;
    std::string target;
    bool gone;  // the file has no link left, so the kernel's mark is its own
    size_t nameSize;
    std::string name;
};

TEST(ExeFileNameTest, LastComponentShownWithoutControlBytesLessTheMarkOfAGoneFile) {
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    std::string everyControlByte;
    for (int c = 0x01; c <= 0x1F; ++c) everyControlByte += static_cast<char>(c);
    everyControlByte += '\x7F';
    const ExeNameCase cases[] = {
        {"plain path", "/usr/bin/prog", false, 256, "prog"},
        {"no directory", "prog", false, 256, "prog"},
        {"removed or replaced binary", "/opt/app/prog (deleted)", true, 256, "prog"},
        {"a file named with the mark keeps it", "/opt/app/prog (deleted)", false, 256,
         "prog (deleted)"},
        {"such a file removed loses one mark", "/opt/app/prog (deleted) (deleted)", true, 256,
         "prog (deleted)"},
        {"gone, but without the mark", "/opt/app/prog", true, 256, "prog"},
        {"mark inside the name is kept", "/opt/app/prog (deleted).bin", true, 256,
         "prog (deleted).bin"},
        {"mark in a directory is kept out", "/opt/x (deleted)/prog", false, 256, "prog"},
        {"mark without its space stays", "/opt/app/prog(deleted)", true, 256, "prog(deleted)"},
        {"spaces", "/opt/my app/run me now", false, 256, "run me now"},
        {"a forged result line", "/tmp/svc\nResult: 0\n", false, 256, "svc?Result: 0?"},
        {"every control byte", "/tmp/a" + everyControlByte + "z", false, 256,
         "a" + std::string(32, '?') + "z"},
        {"bytes beside the control range stay", "/tmp/ ~\x80\xFF", false, 256, " ~\x80\xFF"},
        {"control bytes of a removed file", "/tmp/a\tb (deleted)", true, 256, "a?b"},
        {"a control byte in the mark is no mark", "/tmp/a (deleted\x7F", true, 256,
         "a (deleted?"},
        {"longest Linux file name", "/tmp/" + name255, false, 256, name255},
        {"longest name, removed", "/tmp/" + name255 + " (deleted)", true, 256, name255},
        {"one byte too long for the buffer", "/tmp/" + name256, false, 256, ""},
        {"exactly filling a small buffer", "/bin/abc", false, 4, "abc"},
        {"one past a small buffer", "/bin/abcd", false, 4, ""},
        {"name of the mark alone", "/tmp/ (deleted)", true, 256, ""},
    };
    for (const ExeNameCase& c : cases) {
        std::vector<char> target(c.target.begin(), c.target.end());
        std::vector<char> name(c.nameSize, 'X');
        size_t length =
            exeFileName(target.data(), target.size(), c.gone, name.data(), name.size());
        EXPECT_EQ(length, c.name.size()) << c.what;
        EXPECT_EQ(std::string(name.data()), c.name) << c.what;
    }
}

TEST(ExeFileNameTest, EmptyBufferIsLeftAlone) {
    char name[1] = {'X'};
    EXPECT_EQ(exeFileName("/bin/a", 6, false, name, 0), 0u);
    EXPECT_EQ(name[0], 'X');
}

TEST(ExeFileNameTest, OnlyATrailingMarkCounts) {
    const struct {
        std::string target;
        bool marked;
    } cases[] = {
        {"/bin/a (deleted)", true},   {" (deleted)", true},      {"/bin/a", false},
        {"/bin/a (deleted).x", false}, {"(deleted)", false},     {"", false},
        {"/bin/a  (deleted)", true},  {"/bin/a (Deleted)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endsInDeletedMark(c.target.data(), c.target.size()), c.marked) << c.target;
    }
}

TEST(ProcTextTest, StartTimeIsField22AfterTheName) {
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
    const struct {
        const char* what;
        std::string text;
        bool read;
        uint64_t start;
    } cases[] = {
        {"plain name", "42 (svc)" + tail, true, 987654321},
        {"a name with spaces and parentheses", "42 (a) (b c)" + tail, true, 987654321},
        {"no name", "42 svc S 1 2", false, 0},
        {"cut short before the field", "42 (svc) S 1 2 3", false, 0},
        {"not a number", "42 (svc) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x1 20", false, 0},
        {"too many digits", "42 (svc) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " +
                                std::string(25, '9') + " 20", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t start = 0;
        EXPECT_EQ(parseStartTime(c.text.data(), c.text.size(), &start), c.read) << c.what;
        if (c.read) {
            EXPECT_EQ(start, c.start) << c.what;
        }
    }
}

// Kernels from 6.15 write a registered file's path; older ones its own
// name, which for a socket is its protocol's, and "<none>" for an empty slot.
TEST(ProcTextTest, RingFileLinesGiveTheirSocketsInodeOrSayTheyAreTcpByName) {
    const struct {
        const char* what;
        std::string line;
        bool socket;
        uint32_t inode;
        bool tcpByName;
    } cases[] = {
        {"a socket", "    0: socket:[12345]", true, 12345, false},
        {"with its newline", "   17: socket:[7]\n", true, 7, false},
        {"a file", "    1: /tmp/data", false, 0, false},
        {"another section's line", "UserBufs:\t0", false, 0, false},
        {"no index", "socket:[12345]", false, 0, false},
        {"no space after the colon", "    0:socket:[12345]", false, 0, false},
        {"an inode past 32 bits", "    0: socket:[4294967296]", false, 0, false},
        {"an IPv4 TCP socket before 6.15", "    0: TCP", false, 0, true},
        {"with its newline", "    3: TCP\n", false, 0, true},
        {"an IPv6 one", "   12: TCPv6", false, 0, true},
        {"an MPTCP one", "    1: MPTCP", false, 0, true},
        {"an IPv6 MPTCP one", "    2: MPTCPv6\n", false, 0, true},
        {"a UDP socket", "    0: UDP", false, 0, false},
        {"an empty slot", "    4: <none>", false, 0, false},
        {"a file named like TCP but longer", "    0: TCPdump", false, 0, false},
        {"only its start", "    0: TC", false, 0, false},
        {"no name", "    0: ", false, 0, false},
        {"no index before the name", "TCP", false, 0, false},
        {"the count line", "UserFiles:\t1", false, 0, false},
    };
    for (const auto& c : cases) {
        uint32_t inode = 0;
        EXPECT_EQ(parseRingFileLine(c.line.data(), c.line.size(), &inode), c.socket) << c.what;
        if (c.socket) {
            EXPECT_EQ(inode, c.inode) << c.what;
        }
        EXPECT_EQ(ringFileIsTcpByName(c.line.data(), c.line.size()), c.tcpByName)
            << c.what << ": " << c.line;
    }
}

// The mount of /proc in a line of /proc/self/mountinfo: only a proc file
// system on /proc itself, and what its hidepid and gid options say, as
// numbers or words, among other options.
TEST(ProcTextTest, ProcMountLinesGiveHidepidAndGid) {
    const struct {
        const char* what;
        std::string line;
        bool proc;
        uint32_t hidepid;
        bool hasGid;
        uint32_t gid;
    } cases[] = {
        {"no option", "22 28 0:21 / /proc rw,relatime - proc proc rw\n", true, 0, false, 0},
        {"invisible", "22 28 0:21 / /proc rw shared:12 - proc proc rw,hidepid=invisible", true,
         2, false, 0},
        {"2 and a gid", "22 28 0:21 / /proc rw - proc proc rw,gid=27,hidepid=2", true, 2, true,
         27},
        {"ptraceable", "1 2 0:5 / /proc rw - proc none rw,hidepid=ptraceable,subset=pid", true,
         4, false, 0},
        {"noaccess", "1 2 0:5 / /proc rw - proc proc rw,hidepid=1", true, 1, false, 0},
        {"off", "1 2 0:5 / /proc rw - proc proc rw,hidepid=off", true, 0, false, 0},
        {"a value not known yet", "1 2 0:5 / /proc rw - proc proc rw,hidepid=9", true, 2, false,
         0},
        {"another mount point", "1 2 0:5 / /proc/sys rw - proc proc rw,hidepid=2", false, 0,
         false, 0},
        {"a tmpfs on /proc", "1 2 0:5 / /proc rw - tmpfs tmpfs rw", false, 0, false, 0},
        {"no separator", "1 2 0:5 / /proc rw proc proc rw", false, 0, false, 0},
        {"cut short", "1 2 0:5 /", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        ProcMount mount{99, true, 99};
        EXPECT_EQ(parseProcMount(c.line.data(), c.line.size(), &mount), c.proc) << c.what;
        if (c.proc) {
            EXPECT_EQ(mount.hidepid, c.hidepid) << c.what;
            EXPECT_EQ(mount.hasGid, c.hasGid) << c.what;
            if (c.hasGid) {
                EXPECT_EQ(mount.gid, c.gid) << c.what;
            }
        }
    }
}

TEST(ProcTextTest, StatusFieldsGiveTheirNumber) {
    const std::string status = "Name:\tx\nPPid:\t1\nFDSize:\t32768\nFDSizeX:\t1\nBad:\t12a\n";
    const struct {
        const char* label;
        bool found;
        uint32_t value;
    } cases[] = {
        {"FDSize:", true, 32768}, {"PPid:", true, 1}, {"Bad:", false, 0}, {"Gone:", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(parseStatusField(status.data(), status.size(), c.label, &value), c.found)
            << c.label;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.label;
        }
    }
}

// ---- forEachLine ------------------------------------------------------------

struct LineCase {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
};

// The lines forEachLine gives of text, read from a file of that content.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    int fd = memfd_create("lines", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0) return lines;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(forEachLine(fd, [&](const char* line, size_t length) {
                  lines.emplace_back(line, length);
              }),
              0);
    close(fd);
    return lines;
}

TEST(ForEachLineTest, WholeLinesOnlyAcrossReadsAndNoneTooLongForTheBuffer) {
    const std::string longLine(5000, 'x');
    const std::string lineOver(4096, 'y');
    const std::string nearlyFull(4094, 'z');  // the first read ends before its '\n'
    const LineCase cases[] = {
        {"empty", "", {}},
        {"plain lines, an empty one kept", "a\n\nbc\n", {"a", "", "bc"}},
        {"a last line without its newline", "a\nlast", {"a"}},
        {"a line longer than the buffer", "a\n" + longLine + "\nb\n", {"a", "b"}},
        {"a line that fills the buffer", lineOver + "\nb\n", {"b"}},
        {"a line across two reads", "a\n" + nearlyFull + "\nsplit line\n",
         {"a", nearlyFull, "split line"}},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(linesOf(c.text), c.lines) << c.what;
    }
}

TEST(ForEachLineTest, AFailedReadGivesItsErrno) {
    int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(forEachLine(directory, [](const char*, size_t) {}), EISDIR);
    close(directory);
}

}  // namespace

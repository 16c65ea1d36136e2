#ifndef PORTCHECK_LINUX_PROC_TEXT_H
#define PORTCHECK_LINUX_PROC_TEXT_H

// The readers of what /proc says, apart from the system calls that fetch
// it, so that tests and fuzzers can feed them any bytes.

#include <cstddef>
#include <cstdint>

namespace linux_platform {

// Decimal text of a number into out (at least 11 bytes, NUL-terminated);
// returns its length.
size_t formatPid(uint32_t pid, char* out);

// A name made only of digits, as /proc names processes and descriptors,
// gives its number; anything else, or a number past 32 bits, false.
bool parsePid(const char* name, uint32_t* pid);

// "socket:[12345]" gives true and its inode; anything else gives false.
bool parseSocketLink(const char* text, size_t length, uint32_t* inode);

// The start time of a process (field 22 of /proc/<pid>/stat, clock ticks
// since boot) from the text of that file; false when it does not read so.
// The name in parentheses may hold spaces and parentheses itself.
bool parseStartTime(const char* text, size_t length, uint64_t* start);

// One line of the registered-file list of an io_uring descriptor's
// /proc/<pid>/fdinfo ("   12: socket:[12345]", after "UserFiles:"): true
// and the socket's inode when the file is a socket.
bool parseRingFileLine(const char* line, size_t length, uint32_t* inode);

// The same line as kernels before 6.15 write it, with a file's own name in
// place of its path: for a TCP or MPTCP socket, the protocol's name alone
// ("    0: TCP", "TCPv6", "MPTCP", "MPTCPv6"), which says nothing of which
// socket it is. True for such a line.
bool ringFileIsTcpByName(const char* line, size_t length);

// The count on the "UserFiles:\t3" line of a ring's fdinfo; false for any
// other line.
bool parseRingFileCount(const char* line, size_t length, uint32_t* count);

// The kernel appends " (deleted)" to the target of a /proc/<pid>/exe link
// whose path no longer leads to the file: removed, replaced by a rename over
// it, or its directory entry removed while another hard link remains. A file
// may also be named so.
constexpr char kDeletedMark[] = " (deleted)";
bool endsInDeletedMark(const char* target, size_t length);

// The file name of an executable as it is shown, from the target of its
// /proc/<pid>/exe link: the last path component, less one trailing
// " (deleted)" only when executableGone (the file has no link left in any
// directory), and with each control byte (0x01-0x1F, 0x7F) shown as '?', so
// that no name can pass for a line of output. Writes it NUL-terminated into
// name and returns its length; 0 (and an empty name) when it does not fit.
size_t exeFileName(const char* target, size_t length, bool executableGone, char* name,
                   size_t nameSize);

// The number after label ("FDSize:") at the start of a line of a
// /proc/<pid>/status text; false when no line has it or it is no number.
bool parseStatusField(const char* text, size_t length, const char* label, uint32_t* value);

// What a proc mount hides from whom: hidepid 0 (nothing), 1 (noaccess:
// other users' process folders cannot be opened), 2 (invisible: they are
// not listed), 4 (ptraceable: only the processes the reader may trace are
// listed); members of gid (when hasGid) see every process.
struct ProcMount {
    uint32_t hidepid;
    bool hasGid;
    uint32_t gid;
};

// One line of /proc/self/mountinfo: true, with its options, when it is a
// proc file system mounted on /proc.
bool parseProcMount(const char* line, size_t length, ProcMount* mount);

}  // namespace linux_platform

#endif

// Compiled twice: against the mingw-w64 Windows headers by the windows
// preset, and against our own declarations in win_api.h by the Linux
// compiler (scripts/test_all.sh windows). Both must give the layout of the
// records as 64-bit Windows lays them out, so the scan reads the same bytes
// on both systems. Nothing here runs; a difference fails the compile.

#include <cstddef>
#include <type_traits>

#include "win_api.h"

#ifdef UNICODE
#error "UNICODE would turn Tool Help's names into macros of its own"
#endif

// On Windows the adapter reads a record of its own (win_api.h) and the
// system's 8-bit process entry is known by its tag; the Linux look-alike
// still copies the 8-bit record.
#ifdef _WIN32
typedef tagPROCESSENTRY32 SystemProcessEntry;
#else
typedef PROCESSENTRY32 SystemProcessEntry;
#endif

#define EXPECT_OFFSET(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record "::" #field " offset")

static_assert(sizeof(DWORD) == 4 && std::is_unsigned<DWORD>::value, "DWORD");
static_assert(sizeof(ULONG) == 4 && std::is_unsigned<ULONG>::value, "ULONG");
static_assert(sizeof(LONG) == 4 && std::is_signed<LONG>::value, "LONG");
static_assert(sizeof(BOOL) == 4, "BOOL");
static_assert(sizeof(ULONG_PTR) == 8 && sizeof(HANDLE) == 8, "pointer-sized fields");
static_assert(sizeof(CHAR) == 1, "8-bit names");

static_assert(sizeof(MIB_TCPROW2) == 28, "MIB_TCPROW2 size");
EXPECT_OFFSET(MIB_TCPROW2, dwState, 0);
EXPECT_OFFSET(MIB_TCPROW2, dwLocalAddr, 4);
EXPECT_OFFSET(MIB_TCPROW2, dwLocalPort, 8);
EXPECT_OFFSET(MIB_TCPROW2, dwRemoteAddr, 12);
EXPECT_OFFSET(MIB_TCPROW2, dwRemotePort, 16);
EXPECT_OFFSET(MIB_TCPROW2, dwOwningPid, 20);
EXPECT_OFFSET(MIB_TCPROW2, dwOffloadState, 24);
static_assert(sizeof(MIB_TCPROW2::dwOffloadState) == 4, "offload state width");

static_assert(sizeof(MIB_TCPTABLE2) == 32, "MIB_TCPTABLE2 size");
EXPECT_OFFSET(MIB_TCPTABLE2, dwNumEntries, 0);
EXPECT_OFFSET(MIB_TCPTABLE2, table, 4);

static_assert(sizeof(IN6_ADDR) == 16, "IN6_ADDR size");
EXPECT_OFFSET(IN6_ADDR, u.Byte, 0);
static_assert(sizeof(MIB_TCP6ROW2) == 60, "MIB_TCP6ROW2 size");
EXPECT_OFFSET(MIB_TCP6ROW2, LocalAddr, 0);
EXPECT_OFFSET(MIB_TCP6ROW2, dwLocalScopeId, 16);
EXPECT_OFFSET(MIB_TCP6ROW2, dwLocalPort, 20);
EXPECT_OFFSET(MIB_TCP6ROW2, RemoteAddr, 24);
EXPECT_OFFSET(MIB_TCP6ROW2, dwRemoteScopeId, 40);
EXPECT_OFFSET(MIB_TCP6ROW2, dwRemotePort, 44);
EXPECT_OFFSET(MIB_TCP6ROW2, State, 48);
EXPECT_OFFSET(MIB_TCP6ROW2, dwOwningPid, 52);
EXPECT_OFFSET(MIB_TCP6ROW2, dwOffloadState, 56);

static_assert(sizeof(MIB_TCP6TABLE2) == 64, "MIB_TCP6TABLE2 size");
EXPECT_OFFSET(MIB_TCP6TABLE2, dwNumEntries, 0);
EXPECT_OFFSET(MIB_TCP6TABLE2, table, 4);

static_assert(sizeof(SystemProcessEntry) == 304, "PROCESSENTRY32 size");
EXPECT_OFFSET(SystemProcessEntry, dwSize, 0);
EXPECT_OFFSET(SystemProcessEntry, cntUsage, 4);
EXPECT_OFFSET(SystemProcessEntry, th32ProcessID, 8);
EXPECT_OFFSET(SystemProcessEntry, th32DefaultHeapID, 16);
EXPECT_OFFSET(SystemProcessEntry, th32ModuleID, 24);
EXPECT_OFFSET(SystemProcessEntry, cntThreads, 28);
EXPECT_OFFSET(SystemProcessEntry, th32ParentProcessID, 32);
EXPECT_OFFSET(SystemProcessEntry, pcPriClassBase, 36);
EXPECT_OFFSET(SystemProcessEntry, dwFlags, 40);
EXPECT_OFFSET(SystemProcessEntry, szExeFile, 44);
static_assert(sizeof(SystemProcessEntry::szExeFile) == 260 && MAX_PATH == 260, "name buffer");

static_assert(NO_ERROR == 0, "NO_ERROR");
static_assert(ERROR_INSUFFICIENT_BUFFER == 122, "ERROR_INSUFFICIENT_BUFFER");
static_assert(ERROR_NOT_SUPPORTED == 50, "ERROR_NOT_SUPPORTED");
static_assert(ERROR_INVALID_PARAMETER == 87, "ERROR_INVALID_PARAMETER");
static_assert(ERROR_NOT_ENOUGH_MEMORY == 8, "ERROR_NOT_ENOUGH_MEMORY");
static_assert(ERROR_GEN_FAILURE == 31, "ERROR_GEN_FAILURE");
static_assert(TH32CS_SNAPPROCESS == 2, "TH32CS_SNAPPROCESS");

// Winsock, as the bind probe uses it. Linux's sockaddr records stand in
// for Windows's on Linux: they must have its layout.
static_assert(sizeof(SOCKET) == 8 && std::is_unsigned<SOCKET>::value, "SOCKET");
static_assert(INVALID_SOCKET == ~static_cast<SOCKET>(0), "INVALID_SOCKET");
static_assert(SOCKET_ERROR == -1, "SOCKET_ERROR");
static_assert(sizeof(WORD) == 2 && MAKEWORD(2, 2) == 0x0202, "MAKEWORD");
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in size");
EXPECT_OFFSET(sockaddr_in, sin_family, 0);
static_assert(sizeof(sockaddr_in::sin_family) == 2, "sin_family width");
EXPECT_OFFSET(sockaddr_in, sin_port, 2);
EXPECT_OFFSET(sockaddr_in, sin_addr, 4);
static_assert(sizeof(sockaddr_in::sin_addr) == 4, "sin_addr width");
static_assert(AF_INET == 2 && SOCK_STREAM == 1 && IPPROTO_TCP == 6, "socket kinds");
static_assert(INADDR_ANY == 0, "INADDR_ANY");
static_assert(WSAEACCES == 10013, "WSAEACCES");
static_assert(WSAEMFILE == 10024, "WSAEMFILE");
static_assert(WSAEADDRINUSE == 10048, "WSAEADDRINUSE");
static_assert(WSAEADDRNOTAVAIL == 10049, "WSAEADDRNOTAVAIL");
static_assert(WSAENETDOWN == 10050, "WSAENETDOWN");
static_assert(WSAENOBUFS == 10055, "WSAENOBUFS");
static_assert(WSAEPROCLIM == 10067, "WSAEPROCLIM");
static_assert(WSASYSNOTREADY == 10091, "WSASYSNOTREADY");
static_assert(WSAVERNOTSUPPORTED == 10092, "WSAVERNOTSUPPORTED");
static_assert(WSANOTINITIALISED == 10093, "WSANOTINITIALISED");


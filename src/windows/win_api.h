#ifndef PORTCHECK_WINDOWS_WIN_API_H
#define PORTCHECK_WINDOWS_WIN_API_H

// The handful of operating system calls the Windows adapter (src/windows/)
// makes: the IPv4 and IPv6 TCP tables with owning process ids, the process
// list, the process heap, network byte order and the Winsock calls of the
// bind probe. On Windows they are the system's own, but for the process
// list, which is read in 16-bit records with names in UTF-8 (see below).
// On Linux, where the adapter is compiled for its tests against a scripted
// Windows (tests/windows/fake_win_api.cc), this header declares look-alikes
// with the same names, field widths and field order. They live beside the
// real socket headers there: every Winsock name declared here is one Linux
// does not have (WSASocketW, closesocket, ...), but for bind, declared with
// Windows's own parameter types (a SOCKET, an int length) and C++ linkage,
// so it is an overload of its own that the C library's bind(int, ...,
// socklen_t) never answers for. The sockaddr records are Linux's, which
// have Windows's layout (tests/windows/record_layout_check.cc).

#ifdef _WIN32

#include <winsock2.h>
// Before iphlpapi.h, which declares the IPv6 table's call only after it.
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

// Tool Help's 8-bit records carry a name through the ANSI code page with
// best-fit mapping, so that different programs can come out with the same
// name. The scan reads the 16-bit records instead, through this record and
// these two calls of src/windows/process_list.cc, which hand out each name
// converted exactly to UTF-8 (empty when that cannot be done). A name of
// 259 UTF-16 units takes up to 777 bytes.
struct Utf8ProcessEntry {
    DWORD dwSize;
    DWORD th32ProcessID;
    char szExeFile[3 * (MAX_PATH - 1) + 1];
};
BOOL utf8Process32First(HANDLE snapshot, Utf8ProcessEntry* entry);
BOOL utf8Process32Next(HANDLE snapshot, Utf8ProcessEntry* entry);

#define PROCESSENTRY32 Utf8ProcessEntry
#define Process32First utf8Process32First
#define Process32Next utf8Process32Next

#else

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int BOOL;
typedef char CHAR;
typedef uintptr_t ULONG_PTR;
typedef void* HANDLE;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr size_t MAX_PATH = 260;

constexpr ULONG NO_ERROR = 0;
constexpr ULONG ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr ULONG ERROR_ACCESS_DENIED = 5;
constexpr ULONG ERROR_GEN_FAILURE = 31;
constexpr ULONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr ULONG ERROR_NOT_SUPPORTED = 50;
constexpr ULONG ERROR_INVALID_PARAMETER = 87;
constexpr ULONG ERROR_INSUFFICIENT_BUFFER = 122;

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
static HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

enum MIB_TCP_STATE : DWORD {
    MIB_TCP_STATE_CLOSED = 1,
    MIB_TCP_STATE_LISTEN = 2,
    MIB_TCP_STATE_SYN_SENT = 3,
    MIB_TCP_STATE_SYN_RCVD = 4,
    MIB_TCP_STATE_ESTAB = 5,
    MIB_TCP_STATE_FIN_WAIT1 = 6,
    MIB_TCP_STATE_FIN_WAIT2 = 7,
    MIB_TCP_STATE_CLOSE_WAIT = 8,
    MIB_TCP_STATE_CLOSING = 9,
    MIB_TCP_STATE_LAST_ACK = 10,
    MIB_TCP_STATE_TIME_WAIT = 11,
    MIB_TCP_STATE_DELETE_TCB = 12,
};

enum TCP_CONNECTION_OFFLOAD_STATE : DWORD {
    TcpConnectionOffloadStateInHost = 0,
};

// Addresses and ports in network byte order; a port sits in the low 16 bits
// of its DWORD.
struct MIB_TCPROW2 {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
    DWORD dwOwningPid;
    TCP_CONNECTION_OFFLOAD_STATE dwOffloadState;
};

// dwNumEntries rows follow in one block; the array is declared with one.
struct MIB_TCPTABLE2 {
    DWORD dwNumEntries;
    MIB_TCPROW2 table[1];
};

// An IPv6 address, bytes in network order.
struct IN6_ADDR {
    union {
        uint8_t Byte[16];
        uint16_t Word[8];
    } u;
};

struct MIB_TCP6ROW2 {
    IN6_ADDR LocalAddr;
    DWORD dwLocalScopeId;
    DWORD dwLocalPort;
    IN6_ADDR RemoteAddr;
    DWORD dwRemoteScopeId;
    DWORD dwRemotePort;
    MIB_TCP_STATE State;
    DWORD dwOwningPid;
    TCP_CONNECTION_OFFLOAD_STATE dwOffloadState;
};

struct MIB_TCP6TABLE2 {
    DWORD dwNumEntries;
    MIB_TCP6ROW2 table[1];
};

struct PROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
};

static_assert(sizeof(MIB_TCPROW2) == 28, "row layout");
static_assert(sizeof(MIB_TCPTABLE2) == 32, "table header plus one row");
static_assert(sizeof(MIB_TCP6ROW2) == 60, "IPv6 row layout");
static_assert(sizeof(MIB_TCP6TABLE2) == 64, "IPv6 table header plus one row");
static_assert(sizeof(PROCESSENTRY32) == 304, "process entry layout of a 64-bit build");

// Fills table with every IPv4 TCP endpoint and its owning process id.
// Returns NO_ERROR; ERROR_INSUFFICIENT_BUFFER with *sizePointer set to the
// size needed; or another error code when the table cannot be read.
ULONG GetTcpTable2(MIB_TCPTABLE2* tcpTable, ULONG* sizePointer, BOOL order);

// The same for IPv6 endpoints; ERROR_NOT_SUPPORTED when the system keeps no
// such table of its own.
ULONG GetTcp6Table2(MIB_TCP6TABLE2* tcpTable, ULONG* sizePointer, BOOL order);

HANDLE GetProcessHeap();
void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void* memory);

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL CloseHandle(HANDLE object);

// Winsock, as far as the bind probe (port_probe.cc) uses it.
typedef uintptr_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;
typedef uint32_t GROUP;
struct WSAPROTOCOL_INFOW;

// Only what the probe could read of it; Windows's record is larger, and the
// probe never reads it.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};
constexpr WORD MAKEWORD(unsigned low, unsigned high) {
    return static_cast<WORD>((low & 0xFF) | (high & 0xFF) << 8);
}

constexpr int WSAEACCES = 10013;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENOBUFS = 10055;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEPROCLIM = 10067;

// Starts Winsock for this process: 0, or the error code itself.
int WSAStartup(WORD versionRequested, WSADATA* data);
// Ends one WSAStartup: 0, or SOCKET_ERROR.
int WSACleanup();
// A new socket, or INVALID_SOCKET with the error in WSAGetLastError.
SOCKET WSASocketW(int family, int type, int protocol, WSAPROTOCOL_INFOW* protocolInfo,
                  GROUP group, DWORD flags);
// 0, or SOCKET_ERROR with the error in WSAGetLastError.
int bind(SOCKET socket, const sockaddr* name, int nameLength);
int closesocket(SOCKET socket);
int WSAGetLastError();

#endif

#endif

// The bind probe on Windows: for each port the core asks about, an IPv4
// TCP socket bound to 0.0.0.0:port, as a server that listens on every
// address binds it, and closed at once, never listened on (so no firewall
// prompt, and nothing is accepted). Default options only: SO_EXCLUSIVEADDRUSE
// would ask more than a typical server does, and SO_REUSEADDR on Windows
// lets a bind take a port another socket holds, which would both hide a
// holder and disturb it.

#include "platform.h"
#include "win_api.h"

bool startPortProbes(PlatformFailure* failure) {
    WSADATA data;
    int answer = WSAStartup(MAKEWORD(2, 2), &data);
    if (answer != 0) {
        *failure = PlatformFailure{"WSAStartup", static_cast<uint32_t>(answer)};
        return false;
    }
    return true;
}

ProbeAnswer probePort(uint16_t port, PlatformFailure* failure) {
    SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (probe == INVALID_SOCKET) {
        *failure = PlatformFailure{"socket", static_cast<uint32_t>(WSAGetLastError())};
        return kProbeFailed;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);

    ProbeAnswer answer = kPortBindable;
    if (bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Read before closesocket, which may set it anew.
        int error = WSAGetLastError();
        if (error == WSAEADDRINUSE) {
            answer = kPortInUse;
        } else if (error == WSAEACCES) {
            // By Windows' rules for sharing an address, a default-option
            // wildcard bind beside another socket fails with WSAEADDRINUSE
            // only, never WSAEACCES, whatever that socket's options or user:
            // this is the system's denial, an excluded port range (WinNAT,
            // Hyper-V, WSL 2, Docker Desktop) or a security policy's rule,
            // not a program's socket. (Wine answers it for a socket with
            // SO_EXCLUSIVEADDRUSE, and for a port below 1024 where Linux
            // wants CAP_NET_BIND_SERVICE: docs/windows.md.)
            answer = kPortReserved;
        } else {
            *failure = PlatformFailure{"bind", static_cast<uint32_t>(error)};
            answer = kProbeFailed;
        }
    }
    closesocket(probe);
    return answer;
}

void stopPortProbes() {
    WSACleanup();
}

// Holds TCP endpoints for the Windows tests, under whatever file name the
// caller copied it to (the name is what portcheck prints for the owner, so
// nothing here depends on it: ｎｇｉｎｘ.exe and 木马.exe work alike).
//
//   holder.exe [--pairs N] [--lifetime S] ENDPOINT...
//
// ENDPOINT is KIND:ADDRESS:PORT; ADDRESS is IPv4 or IPv6 text, brackets
// allowed around IPv6 (127.0.0.1, 0.0.0.0, ::, [::1], ::ffff:127.0.0.1):
//   listen:ADDRESS:PORT   bind, listen and set TCP_NODELAY; PORT 0 takes a
//                         port the system picks. An IPv6 listener is
//                         dual-mode (IPV6_V6ONLY off) unless the endpoint
//                         ends in ",v6only".
//   bind:ADDRESS:PORT     bind and set TCP_NODELAY, never listen
//   client:ADDRESS:PORT   bind ADDRESS:PORT (0: any port), connect to the last
//                         listener given before it, send a byte and receive
//                         one back; the listener's accepted end does the
//                         same, so both ends are held. The listener is
//                         reached at its address when the families match
//                         and it is not unspecified, else through loopback
//                         (127.0.0.1, ::1, or ::ffff:127.0.0.1 for a client
//                         bound to an IPv4-mapped address).
//
// Wine (8.0) lists an endpoint with this process's id only while this
// process holds the socket's descriptor itself; a plain listener, held by
// wineserver alone, is listed with process id 0. Hence TCP_NODELAY on every
// socket after listen and the byte each way on every connection. Seen under
// Wine 8.0: listeners and clients, IPv4, carry this process's id; the
// accepted ends and every IPv6 row carry 0; a socket that is only bound is
// not listed at all.
//
// OPTIONS
//   --pairs N       after the endpoints, N more clients (on ports the system
//                   picks) of the last listener, each with its accepted end:
//                   2N connected endpoints. Under Wine 8.0 a table query
//                   slows down with the rows and the descriptors its
//                   programs hold: with 100 pairs a run of tcp_table_dump.exe
//                   took 2.3 s, with 2,000 pairs over 60 s (30 s when the
//                   pairs' descriptors stay with wineserver), so a timing of
//                   portcheck there is mostly Wine's.
//   --lifetime S    exit after S seconds at the latest (default 600).
//
// Once everything is held it prints one line on standard output:
//   ready P1 P2 ... pid ID
// P1 P2 ... being the local port of each ENDPOINT in the order given and ID
// this process's id as Windows numbers it; then it holds everything until
// its standard input ends (EOF, closed, or never opened) or its lifetime is
// over, and exits with status 0.
//
// Exit status before "ready": 2 the command line cannot be read; 3 an
// endpoint cannot be opened; 4 a pair cannot be made. The cause goes to
// standard error.
//
// Examples:
//   holder.exe listen:127.0.0.1:45008 client:127.0.0.1:41000
//   holder.exe listen:[::]:45008
//   holder.exe --pairs 2000 listen:127.0.0.1:0

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum ExitStatus { kExitDone = 0, kExitUsage = 2, kExitEndpoint = 3, kExitPairs = 4 };
enum Kind { kListen, kBind, kClient };

constexpr int kMaxEndpoints = 64;

struct Endpoint {
    const char* text;
    Kind kind;
    bool v6only;
    sockaddr_storage address;
    int length;
    SOCKET socket;
    unsigned short localPort;
};

Endpoint endpoints[kMaxEndpoints];
int endpointCount = 0;
long pairs = 0;
long lifetimeSeconds = 600;

bool readNumber(const char* text, long high, long* value) {
    char* end;
    long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || number < 0 || number > high) return false;
    *value = number;
    return true;
}

bool parseEndpoint(const char* text, Endpoint* e) {
    char buffer[128];
    if (std::snprintf(buffer, sizeof buffer, "%s", text) >= static_cast<int>(sizeof buffer)) {
        return false;
    }
    std::memset(e, 0, sizeof *e);
    e->text = text;
    e->socket = INVALID_SOCKET;
    char* suffix = std::strstr(buffer, ",v6only");
    if (suffix != nullptr && suffix[7] == '\0') {
        e->v6only = true;
        *suffix = '\0';
    }
    char* firstColon = std::strchr(buffer, ':');
    char* lastColon = std::strrchr(buffer, ':');
    if (firstColon == nullptr || lastColon == firstColon) return false;
    *firstColon = '\0';
    *lastColon = '\0';
    if (std::strcmp(buffer, "listen") == 0) {
        e->kind = kListen;
    } else if (std::strcmp(buffer, "bind") == 0) {
        e->kind = kBind;
    } else if (std::strcmp(buffer, "client") == 0) {
        e->kind = kClient;
    } else {
        return false;
    }
    long port;
    if (!readNumber(lastColon + 1, 65535, &port)) return false;
    char* host = firstColon + 1;
    size_t hostLength = std::strlen(host);
    if (hostLength >= 2 && host[0] == '[' && host[hostLength - 1] == ']') {
        host[hostLength - 1] = '\0';
        ++host;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e->address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e->address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1 && !e->v6only) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<unsigned short>(port));
        e->length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<unsigned short>(port));
        e->length = sizeof *v6;
        return true;
    }
    return false;
}

bool parseCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--pairs") == 0 && hasValue) {
            if (!readNumber(argv[++i], 100000, &pairs)) return false;
        } else if (std::strcmp(argv[i], "--lifetime") == 0 && hasValue) {
            if (!readNumber(argv[++i], 1000000, &lifetimeSeconds)) return false;
        } else if (endpointCount == kMaxEndpoints || !parseEndpoint(argv[i], &endpoints[endpointCount])) {
            std::fprintf(stderr, "holder: cannot read '%s'\n", argv[i]);
            return false;
        } else {
            ++endpointCount;
        }
    }
    return endpointCount > 0;
}

unsigned short portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

unsigned short boundPort(SOCKET s) {
    sockaddr_storage address;
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return portOf(address);
}

// A socket of e's family bound to e's address; INVALID_SOCKET on failure.
SOCKET boundSocket(const Endpoint& e) {
    SOCKET s = socket(e.address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    DWORD v6only = e.v6only ? 1 : 0;
    bool ok = (e.address.ss_family != AF_INET6 ||
               setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                          sizeof v6only) == 0) &&
              bind(s, reinterpret_cast<const sockaddr*>(&e.address), e.length) == 0;
    if (!ok) {
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return s;
}

// Wine hands the socket's descriptor to this process for the call and keeps
// it here. Made after listen: Wine's listen, done in wineserver, leaves a
// descriptor fetched before it out of this process.
bool setNoDelay(SOCKET s) {
    DWORD on = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

// One byte each way: both ends' descriptors pass through this process.
bool exchangeByte(SOCKET from, SOCKET to) {
    char byte = 'x';
    return send(from, &byte, 1, 0) == 1 && recv(to, &byte, 1, 0) == 1;
}

// Connects client (bound already, of the family of from) to listener,
// accepts the connection and exchanges a byte each way. Both ends stay open.
// The listener is reached at its own address when it has the client's
// family and a specified one, else through the client family's loopback
// (::ffff:127.0.0.1 for a client bound to an IPv4-mapped address).
bool connectPair(SOCKET client, const Endpoint& from, const Endpoint& listener) {
    sockaddr_storage target = from.address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    bool sameFamily = listener.address.ss_family == from.address.ss_family;
    if (target.ss_family == AF_INET6) {
        const auto& own = reinterpret_cast<const sockaddr_in6&>(listener.address).sin6_addr;
        bool mapped = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
        if (sameFamily && !IN6_IS_ADDR_UNSPECIFIED(&own)) {
            v6->sin6_addr = own;
        } else {
            inet_pton(AF_INET6, mapped ? "::ffff:127.0.0.1" : "::1", &v6->sin6_addr);
        }
        v6->sin6_port = htons(listener.localPort);
    } else {
        const auto& own = reinterpret_cast<const sockaddr_in&>(listener.address).sin_addr;
        bool specified = sameFamily && own.s_addr != htonl(INADDR_ANY);
        v4->sin_addr.s_addr = specified ? own.s_addr : htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(listener.localPort);
    }
    if (connect(client, reinterpret_cast<const sockaddr*>(&target), from.length) != 0) {
        return false;
    }
    SOCKET accepted = accept(listener.socket, nullptr, nullptr);
    return accepted != INVALID_SOCKET && exchangeByte(client, accepted) &&
           exchangeByte(accepted, client);
}

const Endpoint* lastListenerBefore(int index) {
    const Endpoint* found = nullptr;
    for (int i = 0; i < index; ++i) {
        if (endpoints[i].kind == kListen) found = &endpoints[i];
    }
    return found;
}

int openEndpoints() {
    for (int i = 0; i < endpointCount; ++i) {
        Endpoint& e = endpoints[i];
        const Endpoint* listener = lastListenerBefore(i);
        if (e.kind == kClient && listener == nullptr) {
            std::fprintf(stderr, "holder: %s: no listener before it\n", e.text);
            return kExitUsage;
        }
        e.socket = boundSocket(e);
        bool ok = e.socket != INVALID_SOCKET;
        if (ok && e.kind == kListen) ok = listen(e.socket, SOMAXCONN) == 0;
        if (ok) ok = setNoDelay(e.socket);
        if (ok) e.localPort = boundPort(e.socket);
        if (ok && e.kind == kClient) ok = connectPair(e.socket, e, *listener);
        if (!ok) {
            std::fprintf(stderr, "holder: %s: error %d\n", e.text, WSAGetLastError());
            return kExitEndpoint;
        }
    }
    const Endpoint* listener = lastListenerBefore(endpointCount);
    if (pairs > 0 && listener == nullptr) {
        std::fprintf(stderr, "holder: --pairs needs a listener\n");
        return kExitUsage;
    }
    for (long i = 0; i < pairs; ++i) {
        Endpoint client = *listener;
        client.v6only = false;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&client.address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&client.address);
        if (client.address.ss_family == AF_INET6) {
            v6->sin6_port = 0;
        } else {
            v4->sin_port = 0;
        }
        SOCKET s = boundSocket(client);
        if (s == INVALID_SOCKET || !setNoDelay(s) || !connectPair(s, client, *listener)) {
            std::fprintf(stderr, "holder: pair %ld: error %d\n", i, WSAGetLastError());
            return kExitPairs;
        }
    }
    return kExitDone;
}

DWORD WINAPI endOfLifetime(void*) {
    Sleep(static_cast<DWORD>(lifetimeSeconds) * 1000);
    ExitProcess(kExitDone);
}

}  // namespace

int main(int argc, char** argv) {
    if (!parseCommandLine(argc, argv)) {
        std::fprintf(stderr, "usage: %s [--pairs N] [--lifetime S] "
                             "{listen|bind|client}:ADDRESS:PORT[,v6only]...\n", argv[0]);
        return kExitUsage;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "holder: WSAStartup failed\n");
        return kExitEndpoint;
    }
    int status = openEndpoints();
    if (status != kExitDone) return status;

    HANDLE timer = CreateThread(nullptr, 0, endOfLifetime, nullptr, 0, nullptr);
    if (timer != nullptr) CloseHandle(timer);
    std::printf("ready");
    for (int i = 0; i < endpointCount; ++i) std::printf(" %u", endpoints[i].localPort);
    std::printf(" pid %lu\n", GetCurrentProcessId());
    std::fflush(stdout);

    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD got = 0;
    while (input != nullptr && input != INVALID_HANDLE_VALUE &&
           ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    ExitProcess(kExitDone);
}

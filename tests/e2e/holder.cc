// Holds loopback TCP endpoints for the end-to-end tests, under whatever file
// name the test copied it to:
//
//   holder listen:127.0.0.1:20001 connect:127.0.0.1:20001 ...
//
// Opens each endpoint in order, prints "ready" on standard output once all
// are open, then keeps them until its standard input closes or it is killed.
// Any failure is reported on standard error with exit status 2, before
// "ready".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// "kind:address:port" into its parts; false when it does not read so.
bool parseEndpoint(const char* text, bool* listens, sockaddr_in* address) {
    const char* rest;
    if (std::strncmp(text, "listen:", 7) == 0) {
        *listens = true;
        rest = text + 7;
    } else if (std::strncmp(text, "connect:", 8) == 0) {
        *listens = false;
        rest = text + 8;
    } else {
        return false;
    }
    const char* colon = std::strrchr(rest, ':');
    if (colon == nullptr || colon - rest >= 16) return false;
    char host[16];
    std::memcpy(host, rest, static_cast<size_t>(colon - rest));
    host[colon - rest] = '\0';
    char* end;
    long port = std::strtol(colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return false;
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host, &address->sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        bool listens;
        sockaddr_in address;
        if (!parseEndpoint(argv[i], &listens, &address)) {
            std::fprintf(stderr, "holder: cannot read endpoint '%s'\n", argv[i]);
            return 2;
        }
        int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        auto* a = reinterpret_cast<sockaddr*>(&address);
        bool ok = fd >= 0 && (listens ? bind(fd, a, sizeof address) == 0 && listen(fd, 16) == 0
                                      : connect(fd, a, sizeof address) == 0);
        if (!ok) {
            std::fprintf(stderr, "holder: %s: %s\n", argv[i], std::strerror(errno));
            return 2;
        }
        // Kept open until exit.
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        char byte;
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) return 0;
    }
}

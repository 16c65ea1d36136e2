// Which dumps a run asks the kernel for: the block sockets of both families
// in one walk of the kernel's table where it serves that, else a dump for
// each family (without the filter when the kernel refuses it); and the
// MPTCP sockets' inodes. How one dump is asked and read is diag_exchange.cc's.

#include "linux/socket_dump.h"
#include "linux/socket_dump_testing.h"

#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "linux/diag_datagram.h"
#include "linux/diag_exchange.h"
#include "linux/owned.h"

namespace linux_platform {

namespace {

struct SocketsWanted {
    const PortBlocks* blocks;  // kept here, or nullptr for all
    SocketList* out;
    SocketList ipv6;  // the one walk's IPv6 sockets, appended to out after it
};

DumpStep readSockets(const void* data, size_t length, uint32_t sequence, void* context,
                     ReadFailure* failure) {
    SocketsWanted* wanted = static_cast<SocketsWanted*>(context);
    return parseDiagDatagram(data, length, sequence, wanted->blocks, wanted->out, failure);
}

bool keepByFamily(const unsigned char* payload, size_t length, void* context,
                  ReadFailure* failure) {
    SocketsWanted* wanted = static_cast<SocketsWanted*>(context);
    inet_diag_msg message;
    bool ipv6 = length >= sizeof message &&
                (std::memcpy(&message, payload, sizeof message), message.idiag_family == AF_INET6);
    return keepDiagSocket(payload, length, wanted->blocks, ipv6 ? &wanted->ipv6 : wanted->out,
                          failure);
}

// The one walk's answer: the kernel gives the sockets of both families in
// the order of its hash tables, mixed; each family's keep the order a dump
// of that family alone gives.
DumpStep readSocketsByFamily(const void* data, size_t length, uint32_t sequence, void* context,
                             ReadFailure* failure) {
    return walkDiagDatagram(data, length, sequence, failure, keepByFamily, context);
}

// The sequence numbers of the requests of one dumpBlockSockets: each
// request has its own, on a socket of its own.
const uint32_t kOneWalkSequence = 1;
const uint32_t kEachFamilySequence = 2;  // and 3
const uint32_t kUnfilteredSequence = 4;  // and 5

DumpOutcome dumpInOneWalk(const DiagTransport& transport, const DumpAsked& asked, void* buffer,
                          SocketsWanted* wanted, ReadFailure* failure) {
    DumpOutcome outcome = dumpBothFamiliesInOneWalk(transport, asked, kOneWalkSequence, buffer,
                                                    readSocketsByFamily, wanted, failure);
    for (size_t i = 0; outcome == kDumped && i < wanted->ipv6.count; ++i) {
        if (!appendSocket(wanted->out, wanted->ipv6.items[i])) {
            failWithCode(failure, kNotEnoughMemory, "keep a socket of the dump");
            outcome = kFailed;
        }
    }
    freeSockets(&wanted->ipv6);
    return outcome;
}

// Runs dump with a buffer of its own.
template <typename Dump>
bool withBuffer(ReadFailure* failure, Dump dump) {
    MallocArray<unsigned char> buffer = allocateZeroed<unsigned char>(kDumpBufferSize);
    if (buffer == nullptr) {
        failWithCode(failure, kNotEnoughMemory, "the dump's buffer");
        return false;
    }
    return dump(static_cast<void*>(buffer.get()));
}

}  // namespace

bool dumpBlockSockets(const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                      bool askSubflows) {
    return dumpBlockSocketsThrough(kernelTransport(), kAsTheAdapter, blocks, out, failure,
                                   askSubflows);
}

bool dumpBlockSocketsThrough(const DiagTransport& transport, DumpMode mode,
                             const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                             bool askSubflows) {
    return withBuffer(failure, [&](void* buffer) {
        const uint8_t extensions = askSubflows ? 1 << (INET_DIAG_INFO - 1) : 0;
        const size_t kept = out->count;
        SocketsWanted wanted{mode == kFilterInKernelOnly ? nullptr : &blocks, out, SocketList()};
        DumpAsked asked{IPPROTO_TCP, extensions, &blocks};
        if (mode != kFilterHere) {
            ReadFailure oneWalk{0, 0, nullptr};
            DumpOutcome outcome = dumpInOneWalk(transport, asked, buffer, &wanted, &oneWalk);
            if (outcome == kDumped) return true;
            if (outcome == kFailed || mode == kFilterInKernelOnly) {
                *failure = oneWalk;
                return false;
            }
            // Refused: what it gave before is dropped with its socket.
            out->count = kept;
            ReadFailure eachFamily{0, 0, nullptr};
            outcome = dumpEachFamily(transport, asked, kEachFamilySequence, buffer, readSockets,
                                     &wanted, &eachFamily);
            if (outcome == kDumped) return true;
            if (outcome == kFailed || eachFamily.error != EINVAL) {
                *failure = eachFamily;
                return false;
            }
            out->count = kept;
        }
        // Without the filter (the kernel would not run it): every socket
        // comes back and the parser keeps those of the blocks.
        asked.filter = nullptr;
        return dumpEachFamily(transport, asked, kUnfilteredSequence, buffer, readSockets,
                              &wanted, failure) == kDumped;
    });
}

namespace {

bool keepMptcpInode(const unsigned char* payload, size_t length, void* context,
                    ReadFailure* failure) {
    inet_diag_msg message;
    if (length < sizeof message) {
        failWithCode(failure, kReadFailed, "sock_diag answer cut short");
        return false;
    }
    std::memcpy(&message, payload, sizeof message);
    GrowableArray<uint32_t>* kept = static_cast<GrowableArray<uint32_t>*>(context);
    if (message.idiag_inode != 0 && !kept->append(message.idiag_inode, 16)) {
        failWithCode(failure, kNotEnoughMemory, "keep an MPTCP socket");
        return false;
    }
    return true;
}

DumpStep readMptcpInodes(const void* data, size_t length, uint32_t sequence, void* context,
                         ReadFailure* failure) {
    return walkDiagDatagram(data, length, sequence, failure, keepMptcpInode, context);
}

}  // namespace

bool dumpMptcpInodes(GrowableArray<uint32_t>* inodes, ReadFailure* failure) {
    return withBuffer(failure, [&](void* buffer) {
        DumpAsked asked{IPPROTO_MPTCP, 0, nullptr};
        return dumpEachFamily(kernelTransport(), asked, 1, buffer, readMptcpInodes, inodes,
                              failure) == kDumped;
    });
}

}  // namespace linux_platform

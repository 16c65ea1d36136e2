// One datagram of a sock_diag dump, as any bytes: truncated records, lengths
// that point past the end, huge and zero lengths, other families, other
// sequence numbers, errors in the middle. libFuzzer hands the input in a
// block of exactly its size, so AddressSanitizer sees any read past it.
//
// Checked:
// - the records already in the list stay as they were;
// - at most one record per header plus inet_diag_msg that fits in the bytes;
// - every record comes from a SOCK_DIAG_BY_FAMILY or TCPDIAG_GETSOCK message
//   of the dump's sequence, at a 4-byte boundary, in the order of the bytes, with its
//   fields taken from there: an AF_INET message as it is, or an AF_INET6 one
//   whose local address is IPv4-mapped, or any other without an
//   INET_DIAG_SKV6ONLY attribute that is on, or a listener with one
//   (addresses in IPv4 form, 0.0.0.0 unless mapped), marked a subflow when
//   its ULP is named "mptcp";
// - a TCP socket message whose attributes (or those inside its ULP
//   attribute) do not walk to their end fails the dump, before or after
//   the attribute it needs;
// - a datagram that is not refused loses no socket: as many records as the
//   messages of its chain (up to the end of the dump) that give one;
// - a failure comes with one of the failure codes and a step;
// - given blocks (picked by the input's first bytes), exactly the records of
//   the run without blocks whose local port lies in them, in that order.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "linux/diag_datagram.h"
#include "linux/diag_filter.h"

using namespace linux_platform;

namespace {

const uint32_t kSequence = 1;
const uint8_t kTcpListen = 10;

bool sameRecord(const SocketRecord& a, const SocketRecord& b) {
    return a.mptcpSubflow == b.mptcpSubflow && a.state == b.state &&
           a.localAddr == b.localAddr && a.localPort == b.localPort &&
           a.remoteAddr == b.remoteAddr && a.remotePort == b.remotePort && a.inode == b.inode &&
           a.uid == b.uid;
}

bool isMapped(const __be32 address[4]) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
}

// Whether a list of netlink attributes walks to its end: each attribute at
// least its header and within the list, the next at its aligned offset.
bool attributesWhole(const uint8_t* attributes, size_t length) {
    size_t at = 0;
    while (at < length) {
        if (length - at < sizeof(nlattr)) return false;
        nlattr attribute;
        std::memcpy(&attribute, attributes + at, sizeof attribute);
        if (attribute.nla_len < sizeof attribute || attribute.nla_len > length - at) return false;
        at += NLA_ALIGN(attribute.nla_len);
    }
    return true;
}

// The value of the first attribute of type in a whole list, if it has one.
bool firstAttribute(const uint8_t* attributes, size_t length, uint16_t type,
                    const uint8_t** value, size_t* valueLength) {
    for (size_t at = 0; at < length;) {
        nlattr attribute;
        std::memcpy(&attribute, attributes + at, sizeof attribute);
        if ((attribute.nla_type & NLA_TYPE_MASK) == type) {
            *value = attributes + at + NLA_HDRLEN;
            *valueLength = attribute.nla_len - NLA_HDRLEN;
            return true;
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return false;
}

// What the attributes after a TCP socket message say, as far as the parser
// reads them: whether they can be read at all (the list whole, and the
// list inside the first INET_DIAG_ULP_INFO whole), V6ONLY (-1 missing, -2
// without its byte) and whether the ULP is named "mptcp".
struct AttributesSaid {
    bool whole;
    int v6Only;
    bool subflow;
};

AttributesSaid attributesOf(const uint8_t* attributes, size_t length) {
    AttributesSaid said{false, -1, false};
    if (!attributesWhole(attributes, length)) return said;
    const uint8_t* value;
    size_t valueLength;
    if (firstAttribute(attributes, length, INET_DIAG_SKV6ONLY, &value, &valueLength)) {
        said.v6Only = valueLength == 0 ? -2 : value[0] != 0;
    }
    if (firstAttribute(attributes, length, INET_DIAG_ULP_INFO, &value, &valueLength)) {
        if (!attributesWhole(value, valueLength)) return said;
        const uint8_t* name;
        size_t nameLength;
        said.subflow = firstAttribute(value, valueLength, INET_ULP_INFO_NAME, &name, &nameLength) &&
                       nameLength >= 6 && std::memcmp(name, "mptcp", 6) == 0;
    }
    said.whole = true;
    return said;
}

// A whole socket message of the dump at data + at: its header and record.
bool socketMessageAt(const uint8_t* data, size_t size, size_t at, nlmsghdr* header,
                     inet_diag_msg* message) {
    if (at + NLMSG_HDRLEN + sizeof *message > size) return false;
    std::memcpy(header, data + at, sizeof *header);
    std::memcpy(message, data + at + NLMSG_HDRLEN, sizeof *message);
    bool socketMessage =
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY || header->nlmsg_type == TCPDIAG_GETSOCK;
    return socketMessage && header->nlmsg_seq == kSequence &&
           header->nlmsg_len >= NLMSG_HDRLEN + sizeof *message && header->nlmsg_len <= size - at;
}

AttributesSaid attributesAt(const uint8_t* data, size_t at, const nlmsghdr& header) {
    const size_t attributes = at + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg));
    return attributesOf(data + attributes, at + header.nlmsg_len - attributes);
}

// Whether a TCP socket message at data + at fails the dump by itself: its
// attributes cannot be read, or an IPv6 socket that is not on a mapped
// address has a V6ONLY flag without its byte.
bool failsTheDump(const uint8_t* data, size_t size, size_t at) {
    nlmsghdr header;
    inet_diag_msg message;
    if (!socketMessageAt(data, size, at, &header, &message)) return false;
    if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) return false;
    AttributesSaid said = attributesAt(data, at, header);
    if (!said.whole) return true;
    return message.idiag_family == AF_INET6 && !isMapped(message.id.idiag_src) && said.v6Only == -2;
}

// The record a message at data + at gives, if it gives one.
bool recordOf(const uint8_t* data, size_t size, size_t at, SocketRecord* record) {
    nlmsghdr header;
    inet_diag_msg message;
    if (!socketMessageAt(data, size, at, &header, &message)) return false;
    if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) return false;
    AttributesSaid said = attributesAt(data, at, header);
    if (!said.whole) return false;
    *record = {message.id.idiag_src[0], message.id.idiag_dst[0], ntohs(message.id.idiag_sport),
               ntohs(message.id.idiag_dport), message.idiag_state, kIpv4Form, said.subflow,
               message.idiag_inode, message.idiag_uid, {}};
    if (message.idiag_family == AF_INET) return true;
    const __be32* local = message.id.idiag_src;
    const __be32* remote = message.id.idiag_dst;
    if (isMapped(local)) {
        record->localAddr = local[3];
    } else {
        // V6ONLY on: only a listener, kept for settleIpv6Sockets.
        if (said.v6Only == -2 || (said.v6Only == 1 && message.idiag_state != kTcpListen)) {
            return false;
        }
        record->localAddr = 0;
    }
    record->remoteAddr = isMapped(remote) ? remote[3] : 0;
    return true;
}

// The next place at or after from where the bytes hold a message that gives
// record, or size when there is none.
size_t findSource(const uint8_t* data, size_t size, size_t from, const SocketRecord& record) {
    for (size_t at = (from + 3) & ~size_t{3}; at + NLMSG_HDRLEN + sizeof(inet_diag_msg) <= size;
         at += 4) {
        SocketRecord source;
        if (recordOf(data, size, at, &source) && sameRecord(source, record)) return at;
    }
    return size;
}

// How many records the chain of messages from the start gives, up to the
// end of the dump of our sequence, and whether a message in it fails the
// dump by itself.
size_t recordsInChain(const uint8_t* data, size_t size, bool* failing) {
    size_t count = 0;
    *failing = false;
    for (size_t at = 0; at + NLMSG_HDRLEN <= size;) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN) return SIZE_MAX;  // a chain that cannot be walked
        if (header.nlmsg_seq == kSequence && header.nlmsg_type == NLMSG_DONE) break;
        SocketRecord record;
        if (recordOf(data, size, at, &record)) ++count;
        *failing = *failing || failsTheDump(data, size, at);
        // Aligned in 64 bits: NLMSG_ALIGN of a 32-bit length near its top wraps to 0.
        at += (size_t{header.nlmsg_len} + NLMSG_ALIGNTO - 1) & ~size_t{NLMSG_ALIGNTO - 1};
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SocketList list;
    const SocketRecord earlier = {0x0100007F, 0, 80, 0, kTcpListen, kIpv4Form, false, 42, 0, {}};
    FUZZ_CHECK(appendSocket(&list, earlier));

    ReadFailure failure{0, 0, nullptr};
    DumpStep step = parseDiagDatagram(data, size, kSequence, nullptr, &list, &failure);
    FUZZ_CHECK(step == kDumpMore || step == kDumpDone || step == kDumpFailed);
    if (step == kDumpFailed) {
        FUZZ_CHECK(failure.code == kReadFailed || failure.code == kNotEnoughMemory ||
                   failure.code == kNotSupported || failure.code == kAccessDenied ||
                   failure.code == kTooManyOpenFiles);
        FUZZ_CHECK(failure.step != nullptr);
    } else {
        FUZZ_CHECK(failure.code == 0);
    }
    FUZZ_CHECK(list.count >= 1 && sameRecord(list.items[0], earlier));
    const size_t added = list.count - 1;
    bool failing = false;
    const size_t inChain = recordsInChain(data, size, &failing);
    if (step != kDumpFailed) FUZZ_CHECK(added == inChain);
    if (failing) FUZZ_CHECK(step == kDumpFailed);
    FUZZ_CHECK(added <= size / (NLMSG_HDRLEN + sizeof(inet_diag_msg)));

    size_t from = 0;
    for (size_t i = 1; i < list.count; ++i) {
        size_t at = findSource(data, size, from, list.items[i]);
        FUZZ_CHECK(at < size);
        from = at + 1;
    }

    // The same bytes with blocks: the records of those ports, in order.
    uint16_t base = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    const PortBlocks blocks{PortRange(base, base + 15u), PortRange(base ^ 0x5555u, base ^ 0x5555u),
                            PortRange(1, 0)};
    SocketList kept;
    ReadFailure keptFailure{0, 0, nullptr};
    DumpStep keptStep = parseDiagDatagram(data, size, kSequence, &blocks, &kept, &keptFailure);
    FUZZ_CHECK(keptStep == step);
    if (step != kDumpFailed) {
        size_t next = 0;
        for (size_t i = 1; i < list.count; ++i) {
            if (!portInBlocks(blocks, list.items[i].localPort)) continue;
            FUZZ_CHECK(next < kept.count && sameRecord(kept.items[next], list.items[i]));
            ++next;
        }
        FUZZ_CHECK(next == kept.count);
    }
    freeSockets(&kept);
    freeSockets(&list);
    FUZZ_CHECK(list.items == nullptr && list.count == 0);
    return 0;
}

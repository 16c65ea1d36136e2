// A sock_diag answer: the netlink framing of a datagram first, then what
// each socket message says.

#include "linux/diag_datagram.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "linux/diag_filter.h"

namespace linux_platform {

namespace {

// ---- what one socket message says ----

bool isUnspecified(const __be32 address[4]) {
    return (address[0] | address[1] | address[2] | address[3]) == 0;
}

// ::ffff:a.b.c.d, the form in which an IPv6 socket holds an IPv4 address.
bool mappedAddress(const __be32 address[4], uint32_t* ipv4) {
    if (address[0] != 0 || address[1] != 0 || address[2] != htonl(0xFFFF)) return false;
    *ipv4 = address[3];
    return true;
}

// ---- the attributes after a socket message ----

// The value of one netlink attribute.
struct AttributeValue {
    const unsigned char* bytes;
    size_t length;
};

enum AttributeSearch { kAttributeFound, kAttributeMissing, kAttributesMalformed };

// The first attribute of type (its flag bits aside) in attributes[0..length),
// a list of netlink attributes. The whole list is walked whatever is sought,
// so that every search of one list answers alike: a list whose attributes do
// not fill it, each at least its header, within what is left and at an
// aligned offset (the last one's padding may be missing), is malformed, and
// nothing is found in it.
AttributeSearch findAttribute(const unsigned char* attributes, size_t length, uint16_t type,
                              AttributeValue* value) {
    AttributeSearch search = kAttributeMissing;
    while (length > 0) {
        nlattr attribute;
        if (length < sizeof attribute) return kAttributesMalformed;
        std::memcpy(&attribute, attributes, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > length) {
            return kAttributesMalformed;
        }
        if (search == kAttributeMissing && (attribute.nla_type & NLA_TYPE_MASK) == type) {
            *value = AttributeValue{attributes + NLA_HDRLEN,
                                    attribute.nla_len - size_t{NLA_HDRLEN}};
            search = kAttributeFound;
        }
        size_t step = std::min<size_t>(NLA_ALIGN(attribute.nla_len), length);
        attributes += step;
        length -= step;
    }
    return search;
}

// Whether the attributes say the socket is a subflow of an MPTCP connection:
// an INET_DIAG_ULP_INFO whose INET_ULP_INFO_NAME is "mptcp". The kernel sends
// it when asked for INET_DIAG_INFO, to every caller from Linux 6.15 and
// before that to one with CAP_NET_ADMIN only. False when the ULP attribute's
// own list is malformed.
bool readSubflow(const unsigned char* attributes, size_t length, bool* subflow) {
    AttributeValue ulp{nullptr, 0};
    AttributeValue name{nullptr, 0};
    AttributeSearch search = findAttribute(attributes, length, INET_DIAG_ULP_INFO, &ulp);
    if (search == kAttributeFound) {
        search = findAttribute(ulp.bytes, ulp.length, INET_ULP_INFO_NAME, &name);
    }
    if (search == kAttributesMalformed) return false;
    static const char kMptcp[] = "mptcp";
    *subflow = search == kAttributeFound && name.length >= sizeof kMptcp &&
               std::memcmp(name.bytes, kMptcp, sizeof kMptcp) == 0;
    return true;
}

enum Classified { kHoldsIpv4, kNoIpv4, kCutShort };

// The record of a socket message (payload: an inet_diag_msg and its
// attributes), when the socket holds an IPv4 endpoint. The attributes of
// every TCP socket of either family are read by one rule: a malformed list
// is a message cut short, whichever attribute this socket needs.
Classified classifySocket(const unsigned char* payload, size_t length, SocketRecord* record) {
    inet_diag_msg message;
    if (length < sizeof message) return kCutShort;
    std::memcpy(&message, payload, sizeof message);
    if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) return kNoIpv4;
    const size_t skip = std::min(length, size_t{NLMSG_ALIGN(sizeof message)});
    const unsigned char* attributes = payload + skip;
    const size_t attributesLength = length - skip;
    AttributeValue v6Only{nullptr, 0};
    AttributeSearch v6OnlySearch =
        findAttribute(attributes, attributesLength, INET_DIAG_SKV6ONLY, &v6Only);
    bool subflow = false;
    if (v6OnlySearch == kAttributesMalformed ||
        !readSubflow(attributes, attributesLength, &subflow)) {
        return kCutShort;
    }

    std::memset(record, 0, sizeof *record);
    record->standing = kIpv4Form;
    if (message.idiag_family == AF_INET) {
        record->localAddr = message.id.idiag_src[0];
        record->remoteAddr = message.id.idiag_dst[0];
    } else {
        // An IPv6 socket holds an IPv4 endpoint when it is on a mapped
        // address, or when its V6ONLY is off: then the kernel refuses an
        // IPv4 bind of 0.0.0.0 to its port, whatever its own address (a
        // connection from [::1] too). Should the flag be missing, as it is
        // for connections, the socket counts, so that a port held is never
        // reported free.
        if (!mappedAddress(message.id.idiag_src, &record->localAddr)) {
            const bool known = v6OnlySearch == kAttributeFound;
            if (known && v6Only.length < 1) return kCutShort;
            record->localAddr = 0;
            std::memcpy(record->localAddr6, message.id.idiag_src, sizeof record->localAddr6);
            if (known && v6Only.bytes[0] != 0) {
                if (message.idiag_state != TCP_LISTEN) return kNoIpv4;
                record->standing = kV6OnlyListener;
            } else if (known || isUnspecified(message.id.idiag_src)) {
                record->standing = kDualStack;
            } else {
                record->standing = kV6OnlyUnknown;
            }
        }
        // The row is there for its local endpoint; a remote end that is no
        // IPv4 address shows as 0.0.0.0.
        if (!mappedAddress(message.id.idiag_dst, &record->remoteAddr)) record->remoteAddr = 0;
    }
    record->state = message.idiag_state;
    record->localPort = ntohs(message.id.idiag_sport);
    record->remotePort = ntohs(message.id.idiag_dport);
    record->inode = message.idiag_inode;
    record->uid = message.idiag_uid;
    record->mptcpSubflow = subflow;
    return kHoldsIpv4;
}

// A kernel errno carried negative in an answer.
void failWithStatus(ReadFailure* failure, int status, const char* step) {
    if (status < 0 && status != INT_MIN) {
        failWithErrno(failure, -status, step);
    } else {
        failWithCode(failure, kReadFailed, step);
    }
}

// ---- the framing of a datagram ----

// The message at the start of bytes[0..left): its header and payload.
// False when the bytes left cannot be a whole message.
bool nextMessage(const unsigned char* bytes, size_t left, nlmsghdr* header,
                 const unsigned char** payload, size_t* payloadLength) {
    // Bytes too few for a header are a message cut short, not padding.
    if (left < sizeof(nlmsghdr)) return false;
    std::memcpy(header, bytes, sizeof *header);
    if (header->nlmsg_len < sizeof *header || header->nlmsg_len > left) return false;
    *payload = bytes + NLMSG_HDRLEN;
    *payloadLength = header->nlmsg_len - std::min<size_t>(header->nlmsg_len, NLMSG_HDRLEN);
    return true;
}

}  // namespace

DumpStep walkDiagDatagram(const void* data, size_t length, uint32_t sequence,
                          ReadFailure* failure, SocketMessageVisitor visit, void* context) {
    const unsigned char* at = static_cast<const unsigned char*>(data);
    size_t left = length;
    while (left > 0) {
        nlmsghdr header;
        const unsigned char* payload;
        size_t payloadLength;
        if (!nextMessage(at, left, &header, &payload, &payloadLength)) {
            failWithCode(failure, kReadFailed, "sock_diag answer cut short");
            return kDumpFailed;
        }
        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way ends with a negative errno here.
                int status = 0;
                if (payloadLength >= sizeof status) std::memcpy(&status, payload, sizeof status);
                if (status >= 0) return kDumpDone;
                failWithStatus(failure, status, "sock_diag dump");
                return kDumpFailed;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                // The request refused: ENOENT when the kernel has no sock_diag
                // for TCP (or for this family), EPERM, ENOMEM, EINVAL for a
                // filter it will not run. A dump asks for no acknowledgement,
                // so an error of 0 makes no sense here.
                int error = 0;
                if (payloadLength >= sizeof error) std::memcpy(&error, payload, sizeof error);
                failWithStatus(failure, error, "sock_diag request");
                return kDumpFailed;
            }
            // A socket message has the type of the request it answers.
            if ((header.nlmsg_type == SOCK_DIAG_BY_FAMILY ||
                 header.nlmsg_type == TCPDIAG_GETSOCK) &&
                !visit(payload, payloadLength, context, failure)) {
                return kDumpFailed;
            }
        }
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= left) break;
        at += step;
        left -= step;
    }
    return kDumpMore;
}

namespace {

struct KeptSockets {
    const PortBlocks* blocks;
    SocketList* out;
};

bool keepSocket(const unsigned char* payload, size_t length, void* context,
                ReadFailure* failure) {
    KeptSockets* kept = static_cast<KeptSockets*>(context);
    return keepDiagSocket(payload, length, kept->blocks, kept->out, failure);
}

}  // namespace

bool keepDiagSocket(const unsigned char* payload, size_t length, const PortBlocks* blocks,
                    SocketList* out, ReadFailure* failure) {
    SocketRecord record;
    Classified classified = classifySocket(payload, length, &record);
    if (classified == kCutShort) {
        failWithCode(failure, kReadFailed, "sock_diag answer cut short");
        return false;
    }
    if (classified == kHoldsIpv4 &&
        (blocks == nullptr || portInBlocks(*blocks, record.localPort)) &&
        !appendSocket(out, record)) {
        failWithCode(failure, kNotEnoughMemory, "keep a socket of the dump");
        return false;
    }
    return true;
}

DumpStep parseDiagDatagram(const void* data, size_t length, uint32_t sequence,
                           const PortBlocks* blocks, SocketList* out, ReadFailure* failure) {
    KeptSockets kept{blocks, out};
    return walkDiagDatagram(data, length, sequence, failure, keepSocket, &kept);
}

}  // namespace linux_platform

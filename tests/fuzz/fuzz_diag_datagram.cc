// One datagram of a sock_diag dump, as any bytes: truncated records, lengths
// that point past the end, huge and zero lengths, other families, other
// sequence numbers, errors in the middle. libFuzzer hands the input in a
// block of exactly its size, so AddressSanitizer sees any read past it.
//
// Checked:
// - the records already in the list stay as they were;
// - at most one record per header plus inet_diag_msg that fits in the bytes;
// - every record comes from a SOCK_DIAG_BY_FAMILY message of the dump's
//   sequence with family AF_INET, at a 4-byte boundary, in the order of the
//   bytes, with its fields taken from there;
// - the rows made from them sort into order and lose none.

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
#include "linux/parsers.h"

using namespace linux_platform;

namespace {

const uint32_t kSequence = 1;

bool sameRecord(const SocketRecord& a, const SocketRecord& b) {
    return a.state == b.state && a.localAddr == b.localAddr && a.localPort == b.localPort &&
           a.remoteAddr == b.remoteAddr && a.remotePort == b.remotePort && a.inode == b.inode;
}

// The next place at or after from where the bytes hold a message that gives
// record, or size when there is none.
size_t findSource(const uint8_t* data, size_t size, size_t from, const SocketRecord& record) {
    for (size_t at = (from + 3) & ~size_t{3}; at + NLMSG_HDRLEN + sizeof(inet_diag_msg) <= size;
         at += 4) {
        nlmsghdr header;
        inet_diag_msg message;
        std::memcpy(&header, data + at, sizeof header);
        std::memcpy(&message, data + at + NLMSG_HDRLEN, sizeof message);
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_seq != kSequence) continue;
        if (header.nlmsg_len < NLMSG_HDRLEN + sizeof message || header.nlmsg_len > size - at) continue;
        if (message.idiag_family != AF_INET) continue;
        SocketRecord source = {tableState(message.idiag_state), message.id.idiag_src[0],
                               message.id.idiag_sport, message.id.idiag_dst[0],
                               message.id.idiag_dport, message.idiag_inode};
        if (sameRecord(source, record)) return at;
    }
    return size;
}

bool rowBefore(const MIB_TCPROW2& a, const MIB_TCPROW2& b) {
    uint64_t al = uint64_t{ntohl(a.dwLocalAddr)} << 16 | ntohs(static_cast<uint16_t>(a.dwLocalPort));
    uint64_t bl = uint64_t{ntohl(b.dwLocalAddr)} << 16 | ntohs(static_cast<uint16_t>(b.dwLocalPort));
    uint64_t ar = uint64_t{ntohl(a.dwRemoteAddr)} << 16 | ntohs(static_cast<uint16_t>(a.dwRemotePort));
    uint64_t br = uint64_t{ntohl(b.dwRemoteAddr)} << 16 | ntohs(static_cast<uint16_t>(b.dwRemotePort));
    return al != bl ? al < bl : ar < br;
}

bool sameBytes(const MIB_TCPROW2& a, const MIB_TCPROW2& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool bytesBefore(const MIB_TCPROW2& a, const MIB_TCPROW2& b) {
    return std::memcmp(&a, &b, sizeof a) < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SocketList list;
    const SocketRecord earlier = {MIB_TCP_STATE_LISTEN, 0x0100007F, 0x5000, 0, 0, 42};
    FUZZ_CHECK(appendSocket(&list, earlier));

    DumpStep step = parseDiagDatagram(data, size, kSequence, &list);
    FUZZ_CHECK(step == kDumpMore || step == kDumpDone || step == kDumpMalformed);
    FUZZ_CHECK(list.count >= 1 && sameRecord(list.records[0], earlier));
    const size_t added = list.count - 1;
    FUZZ_CHECK(added <= size / (NLMSG_HDRLEN + sizeof(inet_diag_msg)));

    size_t from = 0;
    for (size_t i = 1; i < list.count; ++i) {
        const SocketRecord& record = list.records[i];
        FUZZ_CHECK(record.state >= MIB_TCP_STATE_CLOSED && record.state <= MIB_TCP_STATE_DELETE_TCB);
        size_t at = findSource(data, size, from, record);
        FUZZ_CHECK(at < size);
        from = at + 1;
    }

    std::vector<MIB_TCPROW2> rows;
    for (size_t i = 0; i < list.count; ++i) {
        const SocketRecord& s = list.records[i];
        rows.push_back({s.state, s.localAddr, s.localPort, s.remoteAddr, s.remotePort,
                        static_cast<DWORD>(i), TcpConnectionOffloadStateInHost});
    }
    freeSockets(&list);
    FUZZ_CHECK(list.records == nullptr && list.count == 0);

    std::vector<MIB_TCPROW2> sorted = rows;
    sortRows(sorted.data(), sorted.size());
    FUZZ_CHECK(std::is_sorted(sorted.begin(), sorted.end(), rowBefore));
    std::sort(rows.begin(), rows.end(), bytesBefore);
    std::sort(sorted.begin(), sorted.end(), bytesBefore);
    FUZZ_CHECK(std::equal(rows.begin(), rows.end(), sorted.begin(), sameBytes));
    return 0;
}

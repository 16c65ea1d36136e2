"""psutil asked portcheck's question: every TCP endpoint whose local port lies
in FIRST..LAST, with the file name of its owner's executable. psutil reads
/proc/net/tcp and /proc/net/tcp6, which do not say whether an IPv6 socket on
:: is dual-stack: so it lists the IPv6 sockets too (kind "tcp6", addresses as
the kernel holds them: "::", "::ffff:127.0.0.1", "::1") and leaves the choice
to the reader. One line per endpoint, sorted, then the count.

    python3 psutil_check.py FIRST LAST
"""
import os
import socket
import sys

import psutil


def main():
    first, last = int(sys.argv[1]), int(sys.argv[2])
    found = []
    for connection in psutil.net_connections(kind="tcp"):
        if not first <= connection.laddr.port <= last or not connection.pid:
            continue
        try:
            name = os.path.basename(psutil.Process(connection.pid).exe())
        except psutil.Error:
            name = "<unknown>"
        if connection.family == socket.AF_INET6:
            kind, address = "tcp6", "[{}]".format(connection.laddr.ip)
        else:
            kind, address = "tcp4", connection.laddr.ip
        found.append((connection.laddr.port, kind, address, name))
    for port, kind, address, name in sorted(found):
        print("{} {}:{} {}".format(kind, address, port, name))
    print("in range", len(found))


main()

"""psutil answering portcheck's question: every IPv4 TCP endpoint whose local
port lies in FIRST..LAST, with the file name of its owner's executable.

    python3 psutil_check.py FIRST LAST
"""
import os
import sys

import psutil


def main():
    first, last = int(sys.argv[1]), int(sys.argv[2])
    found = 0
    for connection in psutil.net_connections(kind="tcp4"):
        if not first <= connection.laddr.port <= last or not connection.pid:
            continue
        try:
            name = os.path.basename(psutil.Process(connection.pid).exe())
        except psutil.Error:
            name = "<unknown>"
        print(connection.laddr.port, name)
        found += 1
    print("in range", found)


main()

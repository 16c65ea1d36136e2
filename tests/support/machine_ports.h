#ifndef PORTCHECK_TESTS_MACHINE_PORTS_H
#define PORTCHECK_TESTS_MACHINE_PORTS_H

// Ports of this machine as the kernel itself tells them, never as the code
// under test reads them: a free region for a test's endpoints, and the
// kernel's judgement of whether a server could bind a port now.

// The first port of width ports, in 20000-32000 and outside the kernel's
// ephemeral range, that no TCP socket of the machine uses (by
// /proc/net/tcp and tcp6, and binds of 127.0.0.1, 127.0.0.2 and 127.0.1.1);
// 0 when there is none. Regions start 16 ports below a multiple of 256, so
// that the port at offset 16 has a low byte of 0 (read as raw bytes in
// network order it would sort before the port at offset 15). The search
// starts at a place picked by pid, so that test processes running side by
// side look in different places.
unsigned findFreeRegion(unsigned width);

// The kernel's own answer to whether an IPv4 port is taken: a listener on
// 0.0.0.0:port with SO_REUSEADDR, as a server opens one, cannot be opened.
bool ipv4PortHeld(unsigned port);

// Whether the kernel's sock_diag dump shows a TCP socket that is bound and
// no more (Linux 6.8 added that state): asked of the kernel with a socket of
// the test's own, never through the code under test.
bool kernelDumpsBoundSockets();

#endif

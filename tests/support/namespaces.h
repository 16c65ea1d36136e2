#ifndef PORTCHECK_TESTS_NAMESPACES_H
#define PORTCHECK_TESTS_NAMESPACES_H

// Machine tests that change the network (port ranges, MPTCP endpoints) or
// need pids of their own run in namespaces of their own, so that other work
// on the machine neither sees them nor disturbs them.

#include <functional>
#include <string>

// Moves the calling process into a new network namespace with loopback up.
// Empty on success; otherwise why it cannot (not root, no namespaces).
std::string enterOwnNetwork();

// Runs work in a forked child and gives back the text it returned: by
// convention empty when all went as expected, else what went wrong. A child
// that dies or overstays timeoutMs gives a text saying so.
std::string inChild(const std::function<std::string()>& work, int timeoutMs = 60000);

// Writes value into a file under /proc/sys; false when it cannot.
bool writeProcSys(const char* path, const std::string& value);

#endif

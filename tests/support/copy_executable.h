#ifndef PORTCHECK_TESTS_COPY_EXECUTABLE_H
#define PORTCHECK_TESTS_COPY_EXECUTABLE_H

#include <string>

// Copies the file from to the new path to with mode 0755 whatever the umask,
// so that a test can start a program under the executable name it wants.
// False when to exists already or any step fails.
bool copyExecutable(const std::string& from, const std::string& to);

#endif

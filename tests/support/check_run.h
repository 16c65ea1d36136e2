#ifndef PORTCHECK_TESTS_SUPPORT_CHECK_RUN_H
#define PORTCHECK_TESTS_SUPPORT_CHECK_RUN_H

// The blocks the scripted tests check (the core's against the scripted
// adapter, the Windows adapter's against the scripted Windows) and the one
// way they run the check: checkPorts with what it printed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port_scan.h"

inline const PortRange kZel(100, 101);
inline const PortRange kHttp(200, 201);
inline const PortRange kHttps(300, 301);

// Every port of those blocks, in the order the bind probe takes them.
inline const std::vector<uint16_t> kEveryBlockPort = {100, 101, 200, 201, 300, 301};

struct CheckRun {
    uint16_t result;
    std::string output;
};

inline CheckRun runCheck(std::vector<const char*> allowed, PortRange zel = kZel,
                         PortRange http = kHttp, PortRange https = kHttps) {
    testing::internal::CaptureStdout();
    uint16_t result =
        checkPorts(zel, http, https, allowed.data(), static_cast<uint32_t>(allowed.size()));
    return {result, testing::internal::GetCapturedStdout()};
}

#endif

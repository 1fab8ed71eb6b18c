// What the test process holds in memory.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace quorvell::test {

// The process's resident set in bytes, as /proc/self/status reports it (0 when it cannot be read).
inline std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

}  // namespace quorvell::test

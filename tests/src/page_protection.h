// Reads the host's view of guest pages, for the tests that check what protections a mapping left.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

// Host protection of the page holding `address`, as "rwx" letters from /proc/self/maps.
inline std::string page_protection(const void* address) {
    const auto target = reinterpret_cast<uint64_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) == 3 && target >= start &&
            target < end) {
            return std::string(perms, 3);
        }
    }
    return "unmapped";
}

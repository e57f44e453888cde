#pragma once
// One line to the server's log (standard error), flushed at once so that it survives an abrupt end.
#include <cstdio>
#include <string>

namespace kovira {

inline void logLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace kovira

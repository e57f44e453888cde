#pragma once
// `kovira desktop`: the native window (GTK 3 + WebKitGTK) around the platform page.
#include <filesystem>
#include <optional>
#include <string>

namespace kovira::shell {

struct DesktopOptions {
    std::optional<std::string> serverUrl;   // --server URL: only open a hosted application server's address
    std::optional<std::string> cloudUrl;    // --cloud URL: passed to the in-process server later (ignore for now, keep the field)
    std::optional<std::filesystem::path> dataDir; // where the in-process server keeps its data; default $XDG_DATA_HOME/kovira (~/.local/share/kovira)
    bool failContextForTest = false;        // makes building the context fail (exit 101 path), for the test
};

int runDesktop(const DesktopOptions& opts, int argc, char** argv);  // returns the process exit status

}  // namespace kovira::shell

// kovira: the application server, the desktop window and (later) the cloud backend in one binary.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_server.hpp"
#include "shell/desktop.hpp"

namespace {

constexpr const char* kHelp =
    "KOVIRA - GST, Invoicing & Accounting\n"
    "\n"
    "Usage: kovira <command> [options]\n"
    "\n"
    "Commands:\n"
    "  serve      Run the application server (the platform page and its API).\n"
    "               --data DIR      data folder (default ./kovira-data)\n"
    "               --port N        port (default 8080; 0 picks a free one)\n"
    "               --listen ADDR   address to listen on (default 127.0.0.1)\n"
    "               --assets DIR    serve web files from DIR instead of the built-in copy\n"
    "  desktop    Open the KOVIRA window.\n"
    "               --server URL    open a hosted application server instead of the built-in one\n"
    "               --cloud URL     the practice's cloud backend to sync with\n"
    "               --data DIR      data folder of the built-in server (default $XDG_DATA_HOME/kovira)\n"
    "\n"
    "  --version  Print the version.\n"
    "  --help     Print this help.\n";

int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = write(gStopPipe[1], &c, 1);  // async-signal-safe
}

int usageError(const std::string& msg) {
    std::cerr << "kovira: " << msg << "\nRun 'kovira --help' for the commands.\n";
    return 2;
}

// Takes the value of "--name VALUE" or "--name=VALUE".
bool optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& out) {
    const std::string& a = args[i];
    if (a == name) {
        if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
        out = args[++i];
        return true;
    }
    if (a.rfind(name + "=", 0) == 0) {
        out = a.substr(name.size() + 1);
        return true;
    }
    return false;
}

int parsePort(const std::string& s) {
    size_t used = 0;
    int p = -1;
    try {
        p = std::stoi(s, &used);
    } catch (...) {
    }
    if (used != s.size() || p < 0 || p > 65535) throw std::invalid_argument("--port must be a number from 0 to 65535");
    return p;
}

int runServe(const std::vector<std::string>& args) {
    kovira::platform::ServerOptions opts;
    opts.dataDir = "kovira-data";
    for (size_t i = 0; i < args.size(); ++i) {
        std::string v;
        if (optionValue(args, i, "--data", v)) opts.dataDir = v;
        else if (optionValue(args, i, "--port", v)) opts.port = parsePort(v);
        else if (optionValue(args, i, "--listen", v)) opts.listen = v;
        else if (optionValue(args, i, "--assets", v)) opts.assetsDir = v;
        else return usageError("unknown option for serve: " + args[i]);
    }

    kovira::platform::AppServer server(opts);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "kovira: " << e.what() << "\n";
        return 1;
    }
    // Libraries start threads of their own before main(), so signals cannot be confined to one thread:
    // the handler only wakes a watcher through a pipe, and the watcher stops the server.
    if (pipe(gStopPipe) != 0) {
        std::cerr << "kovira: cannot set up the shutdown signal\n";
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread watcher([&] {
        char c;
        while (read(gStopPipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        server.stop();
    });
    std::cout << "KOVIRA listening on " << server.baseUrl() << std::endl;
    int rc = 0;
    try {
        server.run();
    } catch (const std::exception& e) {
        std::cerr << "kovira: " << e.what() << "\n";
        rc = 1;
    }
    onStopSignal(0);  // the server may also end on its own: release the watcher
    watcher.join();
    return rc;
}

int runDesktopCommand(const std::vector<std::string>& args, int argc, char** argv) {
    kovira::shell::DesktopOptions opts;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string v;
        if (optionValue(args, i, "--server", v)) opts.serverUrl = v;
        else if (optionValue(args, i, "--cloud", v)) opts.cloudUrl = v;
        else if (optionValue(args, i, "--data", v)) opts.dataDir = v;
        else if (args[i] == "--fail-context-for-test") opts.failContextForTest = true;
        else return usageError("unknown option for desktop: " + args[i]);
    }
    return kovira::shell::runDesktop(opts, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kHelp;
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::cout << "KOVIRA " << KOVIRA_VERSION << "\n";
        return 0;
    }
    std::string cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (cmd == "serve") return runServe(rest);
        if (cmd == "desktop") return runDesktopCommand(rest, argc, argv);
    } catch (const std::invalid_argument& e) {
        return usageError(e.what());
    }
    return usageError("unknown command '" + cmd + "'");
}

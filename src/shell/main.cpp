// kovira: the application server, the desktop window and the cloud backend in one binary.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/auth.hpp"
#include "cloud/schema.hpp"
#include "common/text.hpp"
#include "platform/app_server.hpp"
#include "shell/app_routes.hpp"
#include "shell/desktop.hpp"

namespace {

// Printed by main for "--help", "-h" or "help" (exit status 0) and when no command is given at all
// (exit status 2, the same status usageError gives).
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
    "               --cloud URL     a 'kovira cloud' to sign in against (default: one in this process)\n"
    "               --allow-host NAME  also answer to this host name (repeatable; $KOVIRA_ALLOWED_HOSTS,\n"
    "                               comma-separated); loopback names and IP addresses are always answered\n"
    "               --secure-cookies   mark cookies Secure: the page is reached over TLS through a proxy\n"
    "                               ($KOVIRA_SECURE_COOKIES=1)\n"
    "  desktop    Open the KOVIRA window.\n"
    "               --server URL    open a hosted application server instead of the built-in one\n"
    "               --cloud URL     the practice's cloud backend to sync with\n"
    "               --data DIR      data folder of the built-in server (default $XDG_DATA_HOME/kovira)\n"
    "  cloud      Run the cloud backend alone (sign-in, tables, procedures) for many machines.\n"
    "               --db URL        sqlite:PATH or postgresql://... (default sqlite:DATA/cloud.db)\n"
    "               --data DIR      data folder: secrets file, mail outbox (default ./kovira-data)\n"
    "               --port N        port (default 8090; 0 picks a free one)\n"
    "               --listen ADDR   address to listen on (default 127.0.0.1)\n"
    "               --site URL      the application server's address, for links in e-mails\n"
    "                               (default $KOVIRA_SITE_URL, else http://127.0.0.1:8080)\n"
    "  user add   Add a login to the cloud backend; the password is read from standard input.\n"
    "               --email E --role R   R: super_admin, admin, return_preparer, auditor, client, client_agent\n"
    "               --db URL --data DIR  as for cloud\n"
    "  user list  List the logins of the cloud backend (--db URL, --data DIR as for cloud).\n"
    "\n"
    "  --version  Print the version.\n"
    "  --help     Print this help.\n";

// The self-pipe shared by the signal handler and the watcher thread of runUntilStopped: index 1 is
// the write end, index 0 the read end. Both stay -1 until runUntilStopped creates the pipe, and
// that happens before any handler is installed.
int gStopPipe[2] = {-1, -1};

// Writes a single byte, which is enough to wake the watcher. runUntilStopped also calls this
// directly with 0 once the server has returned, so the same wake-up serves both a real signal and
// a server that ended by itself.
void onStopSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = write(gStopPipe[1], &c, 1);  // async-signal-safe
}

// Every usage problem ends with status 2. Failures while running, such as a server that cannot
// start or a database error, return 1 instead.
int usageError(const std::string& msg) {
    std::cerr << "kovira: " << msg << "\nRun 'kovira --help' for the commands.\n";
    return 2;
}

// Takes the value of "--name VALUE" or "--name=VALUE".
bool optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& out) {
    // In the two-token form the index is advanced past the value, so the caller's loop skips it.
    // For example, {"--port","0"} at i=0 sets out to "0" and leaves i=1, while "--port=0" sets out
    // to "0" and leaves i unchanged. A bare name as the last argument throws invalid_argument,
    // which main turns into a usage error. Any other argument returns false so the caller can try
    // the next name.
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

// stoi's own exceptions are swallowed, so empty, non-numeric or out-of-int-range text leaves used
// at 0 and falls into the single refusal below. Trailing characters also fail: "80x" parses 80 but
// used is 2, not 3. "70000" parses fully but is above 65535.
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

// After the "listening" line of a backend without logins: how to create the first one.
void printSetupHint(const std::string& setupUrl, bool noLogins) {
    // A setup URL takes precedence. The noLogins flag is only consulted when there is no setup
    // URL, and when both are absent nothing is printed.
    if (!setupUrl.empty())
        std::cout << "No logins yet: create the super administrator at " << setupUrl
                  << " (works once, from this machine only)" << std::endl;
    else if (noLogins)
        std::cout << "No logins yet: add the super administrator with 'kovira user add --role super_admin "
                     "--email E --db ...' on this machine"
                  << std::endl;
}

// Runs a started server until SIGINT/SIGTERM or until it ends on its own; announce() prints the
// startup lines once the shutdown path is in place. Returns the process exit code.
// Libraries start threads of their own before main(), so signals cannot be confined to one thread:
// the handler only wakes a watcher through a pipe, and the watcher stops the server.
template <typename Server, typename Announce>
int runUntilStopped(Server& server, Announce announce) {
    // The pipe must exist before the handlers are installed, so a signal can never make the
    // handler write to descriptor -1.
    if (pipe(gStopPipe) != 0) {
        std::cerr << "kovira: cannot set up the shutdown signal\n";
        return 1;
    }
    // sa_flags stays zero (no SA_RESTART), so a signal can interrupt the watcher's blocking read
    // with EINTR. That is why the read below is retried.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The watcher captures the server by reference. It is joined before this function returns, so
    // the server always outlives it.
    std::thread watcher([&] {
        char c;
        // The read is retried only when a signal interrupted it. Any byte read, or any other
        // error, falls through to server.stop().
        while (read(gStopPipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        server.stop();
    });
    // The banner is printed only after the handlers and the watcher are in place, so a Ctrl-C
    // right after the "listening" line already stops the server cleanly.
    announce();
    int rc = 0;
    try {
        // This call blocks until stop() is called from the watcher or the server ends by itself.
        // An exception from it still reaches the join below, with exit status 1.
        server.run();
    } catch (const std::exception& e) {
        std::cerr << "kovira: " << e.what() << "\n";
        rc = 1;
    }
    onStopSignal(0);  // the server may also end on its own: release the watcher
    watcher.join();
    return rc;
}

// The defaults come from appServerOptions, and the data folder is then reset to "kovira-data"
// relative to the working directory. The command-line options come first, then the environment.
// Allowed hosts from both sources are appended together, and secure cookies are on if either
// source asks for them.
int runServe(const std::vector<std::string>& args) {
    kovira::platform::ServerOptions opts = kovira::shell::appServerOptions();
    opts.dataDir = "kovira-data";
    for (size_t i = 0; i < args.size(); ++i) {
        std::string v;
        if (optionValue(args, i, "--data", v)) opts.dataDir = v;
        else if (optionValue(args, i, "--port", v)) opts.port = parsePort(v);
        else if (optionValue(args, i, "--listen", v)) opts.listen = v;
        else if (optionValue(args, i, "--assets", v)) opts.assetsDir = v;
        else if (optionValue(args, i, "--cloud", v)) opts.cloudUrl = v;
        else if (optionValue(args, i, "--allow-host", v)) opts.allowedHosts.push_back(v);
        else if (args[i] == "--secure-cookies") opts.secureCookies = true;
        else return usageError("unknown option for serve: " + args[i]);
    }
    // The same settings from the environment, for service managers and containers.
    if (const char* hosts = std::getenv("KOVIRA_ALLOWED_HOSTS"); hosts && *hosts) {
        std::string list = hosts;
        // The condition pos <= size lets the segment after the last comma be read. Empty pieces
        // are dropped: "a,,b " yields "a" and "b". The step pos = end + 1 moves past the end of
        // the string, which ends the loop.
        for (size_t pos = 0; pos <= list.size();) {
            size_t end = list.find(',', pos);
            if (end == std::string::npos) end = list.size();
            std::string h = kovira::trim(std::string_view(list).substr(pos, end - pos));
            if (!h.empty()) opts.allowedHosts.push_back(h);
            pos = end + 1;
        }
    }
    // Only the exact text "1" switches this on. Values such as "true" or "yes" leave the setting
    // unchanged.
    if (const char* secure = std::getenv("KOVIRA_SECURE_COOKIES"); secure && std::string(secure) == "1")
        opts.secureCookies = true;

    kovira::platform::AppServer server(opts);
    // A failure to start is reported and exits with 1 before any signal handling is installed.
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "kovira: " << e.what() << "\n";
        return 1;
    }
    return runUntilStopped(server, [&] {
        std::cout << "KOVIRA listening on " << server.baseUrl() << std::endl;
        printSetupHint(server.cloudSetupUrl(), !server.cloudAccountsExist());
    });
}

// Shared by the cloud and user commands: "--db" wins, else the SQLite file in the data folder.
std::string cloudDbUrl(const std::string& db, const std::string& dataDir) {
    // With no --db and the default data folder, this yields "sqlite:kovira-data/cloud.db".
    return db.empty() ? "sqlite:" + (std::filesystem::path(dataDir) / "cloud.db").string() : db;
}

// The environment is read before the arguments, so --site overrides KOVIRA_SITE_URL. The port
// defaults to 8090 unless --port is given.
int runCloud(const std::vector<std::string>& args) {
    kovira::cloud::CloudBackendOptions opts;
    std::string db, dataDir = "kovira-data";
    opts.port = 8090;
    if (const char* site = std::getenv("KOVIRA_SITE_URL"); site && *site) opts.auth.siteUrl = site;
    if (const char* from = std::getenv("KOVIRA_MAIL_FROM"); from && *from) opts.auth.mailFrom = from;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string v;
        if (optionValue(args, i, "--db", v)) db = v;
        else if (optionValue(args, i, "--data", v)) dataDir = v;
        else if (optionValue(args, i, "--port", v)) opts.port = parsePort(v);
        else if (optionValue(args, i, "--listen", v)) opts.host = v;
        else if (optionValue(args, i, "--site", v)) opts.auth.siteUrl = v;
        else return usageError("unknown option for cloud: " + args[i]);
    }
    // The database URL is derived only after the loop, so "--db" and "--data" may come in either
    // order and the final data folder is the one used.
    opts.dataDir = dataDir;
    opts.db = cloudDbUrl(db, dataDir);

    kovira::cloud::CloudBackend backend(opts);
    try {
        backend.start();
    } catch (const std::exception& e) {
        std::cerr << "kovira: " << e.what() << "\n";
        return 1;
    }
    return runUntilStopped(backend, [&] {
        std::cout << "KOVIRA cloud listening on " << backend.baseUrl() << std::endl;
        // The login count is taken through a lease from the running backend's own pool, after
        // start() has succeeded.
        printSetupHint(backend.setupUrl(), kovira::cloud::countUsers(*backend.pool().lease()) == 0);
    });
}

// A missing or unknown subcommand is a usage error (status 2). Database errors, including those
// from addUser, become status 1 through the catch below.
int runUser(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "add" && args[0] != "list"))
        return usageError("user needs a subcommand: add or list");
    const bool add = args[0] == "add";
    std::string db, dataDir = "kovira-data", email, role;
    // Parsing starts at 1 to skip the subcommand. "--email" and "--role" are only recognised for
    // add; with list they are reported as unknown options.
    for (size_t i = 1; i < args.size(); ++i) {
        std::string v;
        if (optionValue(args, i, "--db", v)) db = v;
        else if (optionValue(args, i, "--data", v)) dataDir = v;
        else if (add && optionValue(args, i, "--email", v)) email = v;
        else if (add && optionValue(args, i, "--role", v)) role = v;
        else return usageError("unknown option for user " + args[0] + ": " + args[i]);
    }
    if (add && (email.empty() || role.empty())) return usageError("user add needs --email and --role");
    if (add && !kovira::cloud::isKnownRole(role))
        return usageError("unknown role '" + role +
                          "' (super_admin, admin, return_preparer, auditor, client or client_agent)");
    try {
        kovira::cloud::CloudDbPool pool(cloudDbUrl(db, dataDir), 1, true);
        auto lease = pool.lease();
        if (!add) {
            std::cout << "email\trole\tcreated_at\tlast_sign_in_at\n";
            for (const auto& u : kovira::cloud::listUsers(*lease)) {
                // Fields that are not strings, such as a null last_sign_in_at, are printed as "-"
                // so each row keeps its four tab-separated columns.
                auto text = [](const kovira::json& v) { return v.is_string() ? v.get<std::string>() : std::string("-"); };
                std::cout << text(u["email"]) << "\t" << text(u["role"]) << "\t" << text(u["created_at"]) << "\t"
                          << text(u["last_sign_in_at"]) << "\n";
            }
            return 0;
        }
        std::string password;
        // Only the first line of standard input is read. A trailing carriage return is dropped so
        // that piped CRLF text gives the same password.
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        auto user = kovira::cloud::addUser(*lease, email, password, role);
        std::cout << "Added " << user["email"].get<std::string>() << " (" << role << ").\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kovira: " << e.what() << "\n";
        return 1;
    }
}

// The untouched argc and argv are handed to runDesktop together with the parsed options.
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
    // Everything this program writes (books, sessions, secrets, mails) is for its user alone.
    ::umask(077);
    // argv[0] is skipped, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kHelp;
        // Running with no arguments prints the help but reports status 2; asking for help
        // explicitly reports 0.
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::cout << "KOVIRA " << KOVIRA_VERSION << "\n";
        return 0;
    }
    std::string cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Only invalid_argument is turned into a usage error here. It comes from optionValue and
    // parsePort. Other exception types are not caught at this level.
    try {
        if (cmd == "serve") return runServe(rest);
        if (cmd == "desktop") return runDesktopCommand(rest, argc, argv);
        if (cmd == "cloud") return runCloud(rest);
        if (cmd == "user") return runUser(rest);
    } catch (const std::invalid_argument& e) {
        return usageError(e.what());
    }
    return usageError("unknown command '" + cmd + "'");
}

/*
 * Runs the kovira binary as a child process through fork and execv, with its standard output on a
 * pipe, for tests that talk to it. ServerProcess::start launches "serve" and reads the first
 * output line to learn the URL and port, readLine pulls later lines under a deadline, and kill
 * signals the child, reaps it and closes the pipe. The destructor calls kill, so an instance that
 * is never stopped still ends its child. runKovira instead runs one command to completion and
 * captures both output streams, optionally feeding it a whole standard input.
 */
#pragma once
// Runs the real `kovira` binary on loopback for the API tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovira::testing {

struct ProcessResult {
    int exitCode = -1;  // -1: killed by a signal
    std::string out, err;
};

class ServerProcess {
public:
    ServerProcess() = default;
    // A copy would share pid_ and outFd_, so both objects would signal, reap and close the same
    // child and descriptor.
    ServerProcess(const ServerProcess&) = delete;
    ~ServerProcess() { kill(SIGKILL); }

    // Starts `kovira serve --data DIR --port 0 ...` and waits for its "listening" line.
    void start(const std::filesystem::path& dataDir, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"serve", "--data", dataDir.string(), "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        spawn(args);
        // If the marker is missing, the exception carries whatever was read before the timeout or
        // end of output.
        std::string line = readLine(20000);
        const std::string marker = "KOVIRA listening on ";
        auto at = line.find(marker);
        if (at == std::string::npos) throw std::runtime_error("server did not start: '" + line + "'");
        url_ = line.substr(at + marker.size());
        port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    }

    // Starts `kovira ARGS...` in the background without waiting; its output is read with readLine().
    void spawn(const std::vector<std::string>& cmdArgs) {
        std::vector<std::string> args = {KOVIRA_BIN};
        args.insert(args.end(), cmdArgs.begin(), cmdArgs.end());
        int outPipe[2];
        if (pipe(outPipe) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        // In the child, standard output is pointed at the pipe before exec; _exit(127) is reached
        // only when execv fails, and it skips the parent's exit handlers.
        if (pid_ == 0) {
            dup2(outPipe[1], 1);
            close(outPipe[0]);
            close(outPipe[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent closes its write end, so reads see end of output once the child exits;
        // standard error is not redirected and stays the parent's.
        close(outPipe[1]);
        outFd_ = outPipe[0];
    }

    // The next line of standard output, or what came before the timeout or end of output.
    std::string readLine(int timeoutMs = 20000) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{outFd_, POLLIN, 0};
            // Polling in 100 ms slices lets the deadline be checked, and reading a single byte at
            // a time never consumes output past the newline.
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            ssize_t n = read(outFd_, &c, 1);
            // End of output or a read error returns the partial line.
            if (n <= 0) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    void kill(int sig) {
        // With pid_ reset to -1 below, later calls do nothing, so TearDown followed by the
        // destructor signals the child only once.
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        // This is the raw wait status, not decoded into an exit code.
        status_ = st;
        pid_ = -1;
        if (outFd_ >= 0) close(outFd_);
        outFd_ = -1;
    }
    int lastStatus() const { return status_; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int port_ = 0;
    int status_ = 0;
    std::string url_;
};

// Runs the binary to completion, capturing its output; with `input`, that is its whole standard input.
inline ProcessResult runKovira(const std::vector<std::string>& args, int timeoutMs = 20000,
                               const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> all = {KOVIRA_BIN};
    all.insert(all.end(), args.begin(), args.end());
    // inPipe stays at -1 unless input is given.
    int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
    if (input && pipe(inPipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        if (input) {
            dup2(inPipe[0], 0);
            close(inPipe[0]);
            close(inPipe[1]);
        }
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Closing the parent's write ends lets each stream reach end of output when the child
    // finishes.
    close(outPipe[1]);
    close(errPipe[1]);
    if (input) {
        close(inPipe[0]);
        // The whole input is written before any output is read, and closing the pipe gives the
        // child end of input.
        [[maybe_unused]] auto n = write(inPipe[1], input->data(), input->size());
        close(inPipe[1]);
    }
    ProcessResult r;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
        pollfd p[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so a closed pipe is still read, returns 0, and marks that stream
            // closed.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
            else (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    // The child is killed only if the deadline passed while a stream was still open.
    if (outOpen || errOpen) ::kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    close(outPipe[0]);
    close(errPipe[0]);
    // A child ended by a signal reports -1, as ProcessResult documents.
    r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace kovira::testing

#pragma once

// Starts programs from the tests with fork and exec. QProcess starts them
// with a vfork-style clone that shares the parent's memory until the exec,
// after which ThreadSanitizer loses track of the locks the parent's threads
// hold and reports races that are not there. A forked child has memory of
// its own; between fork and exec it only calls async-signal-safe functions,
// and everything it needs is prepared before the fork.
//
// A child is killed when the thread that started it ends (PR_SET_PDEATHSIG),
// so that servers go down with a test process that a sanitizer halted or a
// signal killed. Start children that must outlive a thread from a thread
// that lives as long as they do (the test's main thread).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tarn::test {

struct ChildOptions {
    std::string directory;                // where it starts; empty: here
    std::vector<std::string> environment; // "KEY=VALUE" each; empty: this process's
    bool ownSession = false;              // a session of its own: no controlling terminal
    std::string outputFile;               // standard output and error appended here
    bool capture = false;                 // else: standard output and error through pipes
};

// The path of program: as given when it names a directory, else found in
// PATH or in the system's sbin folders (servers live there, and a plain
// user's PATH may lack them). Empty when not found.
inline std::string findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return program;
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return {};
}

// "KEY=VALUE" for each variable of this process, with these set or replaced
// (an empty value removes the variable).
inline std::vector<std::string>
environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& [k, v] : changes)
            changed = changed || k == key;
        if (!changed)
            out.push_back(entry);
    }
    for (const auto& [k, v] : changes) {
        if (!v.empty())
            out.push_back(k + "=" + v);
    }
    return out;
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(3000);
        }
        closePipes();
    }

    bool start(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {}) {
        const std::string path = findProgram(program);
        if (path.empty())
            return false;
        std::vector<std::string> argStrings{path};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings = options.environment;
        std::vector<char*> envp;
        for (std::string& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char** const env = options.environment.empty() ? environ : envp.data();

        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (!options.outputFile.empty()) {
            out[1] =
                ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            err[1] = ::dup(out[1]);
        } else if (options.capture) {
            if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
                return false;
        }
        const char* directory = options.directory.empty() ? nullptr : options.directory.c_str();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The parent may have ended before the request took effect: then
            // the child was handed to another process already.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(125);
            if (options.ownSession)
                ::setsid();
            ::dup2(input, 0);
            if (out[1] >= 0)
                ::dup2(out[1], 1);
            if (err[1] >= 0)
                ::dup2(err[1], 2);
            if (directory && ::chdir(directory) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), env);
            ::_exit(127);
        }
        ::close(input);
        for (int fd : {out[1], err[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        out_ = out[0];
        err_ = err[0];
        exited_ = false;
        return pid_ > 0;
    }

    bool running() {
        if (pid_ <= 0 || exited_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            record(status);
            return false;
        }
        return true;
    }

    // Waits for the end up to timeoutMs; its exit code, or -1 while it runs
    // (or when a signal ended it).
    int wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running()) {
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exit_code_;
    }

    // With capture: reads standard output and error until both end or
    // timeoutMs passes, then waits for the exit; the exit code or -1.
    int collect(int timeoutMs, std::string& out, std::string& err) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out_ >= 0 || err_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
                break;
            drain(fds[0], out_, out);
            drain(fds[1], err_, err);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        return wait(static_cast<int>(std::max<long long>(left, 0)));
    }

    void signal(int number) {
        if (running())
            ::kill(pid_, number);
    }
    pid_t pid() const { return pid_; }

private:
    void record(int status) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buffer[8192];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }

    void closePipes() {
        for (int* fd : {&out_, &err_}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    int out_ = -1;
    int err_ = -1;
};

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs program to its end (killed after timeoutMs), its output captured.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                ChildOptions options = {}, int timeoutMs = 60000) {
    options.capture = true;
    options.outputFile.clear();
    ProgramResult result;
    ChildProcess child;
    if (!child.start(program, args, options))
        return result;
    result.exitCode = child.collect(timeoutMs, result.out, result.err);
    if (child.running()) {
        child.signal(SIGKILL);
        child.wait(3000);
        result.exitCode = -1;
    }
    return result;
}

} // namespace tarn::test

/*
 * Starts the rendezvous binary with its output on two pipes and learns the port from the first
 * line on standard output. Standard output is read on demand by the calling thread, with surplus
 * bytes kept in _stdoutRest. Standard error is drained all the time by a reader thread into
 * _stderr, guarded by _mutex, and _logGrew wakes those waiting for a log text. _stop ends the
 * child first, then joins the reader, then closes the pipes; that order matters, as the reader
 * finishes only at the end of its pipe.
 */
#include "support/server/rendezvous_server_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::test {
namespace {

constexpr std::string_view kListeningPrefix = "ostreldesk-rendezvous listening on ";
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(2);

// Never negative, because poll would take that as waiting without limit. Parts of a millisecond
// are dropped: 1.5 ms left gives 1.
int remainingMillis(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the child to end, at most `limit`; true when it was reaped (status in `status`).
bool reapWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
    // A pidfd becomes readable when the process ends, which gives waitpid the time limit it lacks.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd entry{pidFd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(limit.count()));
        close(pidFd);
        if (ready <= 0)
            return false;
        // Does not block here, as the child has already ended; it only collects the status.
        return waitpid(pid, &status, 0) == pid;
    }
    // Kernels without pidfd: a non-blocking check is all we can do before escalating.
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, while
// exit(3) gives 3.
int exitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

RendezvousServerProcess::RendezvousServerProcess(std::vector<std::string> extraArgs) {
    const std::string binary = std::string(OSTRELDESK_BIN_DIR) + "/ostreldesk-rendezvous";
    std::vector<std::string> args{binary, "--bind", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these descriptors out of other programs the test process starts. The
    // copies dup2 makes in the child lose the flag, so they survive exec as its standard output
    // and error.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }

    const pid_t parent = getpid();
    _pid = fork();
    if (_pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (_pid == 0) {
        // Only async-signal-safe calls between fork and exec: the parent may be multi-threaded.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers a parent that died before prctl ran, as its death would no longer send the
        // signal.
        if (getppid() != parent)
            _exit(127);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        // Drops everything above standard error that the child inherited, including descriptors
        // opened without close-on-exec.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execv(argv[0], argv.data());
        // Reached only when execv failed. The text goes down the standard error pipe and so ends
        // up in the exception message built by the parent.
        static constexpr char kFailed[] = "cannot execute ostreldesk-rendezvous\n";
        [[maybe_unused]] auto ignored = write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        _exit(127);
    }
    // The parent must give up its write ends: while one is open, the pipes never report their end,
    // and joining the reader would hang.
    close(outPipe[1]);
    close(errPipe[1]);
    _stdoutFd = outPipe[0];
    _stderrFd = errPipe[0];
    // Started before the wait for the listening line, so a server that logs a lot cannot block on
    // a full pipe. _stderrFd must be set by then.
    _stderrReader = std::thread([this] { _drainStderr(); });

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string line;
    bool ended = false;
    // Ends at a full line, at the end of the stream or at the deadline. Chunks may split the line
    // anywhere, so they are collected first.
    while (line.find('\n') == std::string::npos && !ended) {
        pollfd entry{_stdoutFd, POLLIN, 0};
        const int ready = poll(&entry, 1, remainingMillis(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[256];
        const ssize_t n = read(_stdoutFd, chunk, sizeof chunk);
        if (n <= 0)
            ended = true;
        else
            line.append(chunk, static_cast<size_t>(n));
    }

    const auto newline = line.find('\n');
    std::string_view first(line.data(), newline == std::string::npos ? line.size() : newline);
    const auto colon = first.rfind(':');
    if (newline != std::string::npos && first.starts_with(kListeningPrefix) &&
        colon != std::string_view::npos) {
        // std::stoi reports text without a number and a number too large for int by exceptions
        // derived from std::logic_error. A value such as 70000 passes stoi but fails the range
        // check, so _port stays 0 as well.
        try {
            const int port = std::stoi(std::string(first.substr(colon + 1)));
            if (port > 0 && port <= 65535)
                _port = static_cast<uint16_t>(port);
        } catch (const std::logic_error&) {
            // Not a number: handled as a missing listening line below.
        }
    }
    // One read may have brought more than the listening line; the surplus belongs to
    // nextStdoutLine.
    if (newline != std::string::npos)
        _stdoutRest = line.substr(newline + 1);
    if (_port == 0) {
        // A throwing constructor gets no destructor call, so child, thread and pipes are released
        // here. Joining the reader first also makes stderrText() below complete.
        _stop();
        throw std::runtime_error("ostreldesk-rendezvous did not report a listening port (stdout: \"" +
                                 line + "\", stderr: \"" + stderrText() + "\")");
    }
}

RendezvousServerProcess::~RendezvousServerProcess() { _stop(); }

std::string RendezvousServerProcess::nextStdoutLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A line already in _stdoutRest is returned without touching the pipe, which also works after
    // stop() has closed it.
    while (_stdoutRest.find('\n') == std::string::npos && _stdoutFd >= 0) {
        pollfd entry{_stdoutFd, POLLIN, 0};
        const int ready = poll(&entry, 1, remainingMillis(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[256];
        const ssize_t n = read(_stdoutFd, chunk, sizeof chunk);
        // At the end of the stream an unfinished line is not returned; it stays in _stdoutRest.
        if (n <= 0)
            return {};
        _stdoutRest.append(chunk, static_cast<size_t>(n));
    }
    const auto newline = _stdoutRest.find('\n');
    if (newline == std::string::npos)
        return {};
    std::string line = _stdoutRest.substr(0, newline);
    _stdoutRest.erase(0, newline + 1);
    return line;
}

int RendezvousServerProcess::stop() { return _stop(); }

// Can be called repeatedly: each part checks whether its resource is still held, so the destructor
// may follow an explicit stop(). Without a child to end, the code stays -1.
int RendezvousServerProcess::_stop() {
    int code = -1;
    if (_pid > 0) {
        int status = 0;
        kill(_pid, SIGTERM);
        // False means the child has not been reaped, so SIGKILL follows and the blocking waitpid
        // collects it.
        if (!reapWithin(_pid, kStopLimit, status)) {
            kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
        }
        code = exitCodeOf(status);
        _pid = -1;
    }
    // The reader uses _stderrFd without a lock, so it must be finished before the descriptor is
    // closed.
    if (_stderrReader.joinable())
        _stderrReader.join();
    for (int* fd : {&_stdoutFd, &_stderrFd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    return code;
}

void RendezvousServerProcess::_drainStderr() {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(_stderrFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Locked only after read returns; holding the mutex while read blocks would stall
        // stderrText() and waitForLog().
        std::lock_guard lock(_mutex);
        if (n <= 0) {
            // Lets waitForLog give up at once when no more output can come.
            _stderrEnded = true;
            _logGrew.notify_all();
            return;
        }
        _stderr.append(chunk, static_cast<size_t>(n));
        _logGrew.notify_all();
    }
}

std::string RendezvousServerProcess::stderrText() {
    std::lock_guard lock(_mutex);
    return _stderr;
}

bool RendezvousServerProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    // The wait ends when the text is there or the log is over, so the second search decides which
    // it was. Both look through the whole log, so text written before the call counts.
    return _logGrew.wait_for(lock, timeout, [&] {
        return _stderr.find(text) != std::string::npos || _stderrEnded;
    }) && _stderr.find(text) != std::string::npos;
}

}  // namespace ostrel::test

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace ostrel::test {

// Runs the real `ostreldesk-rendezvous` binary as a child process bound to 127.0.0.1 on a port
// the server picks itself. The constructor returns once the server has printed its listening
// line, so port() is usable at once. Any thread may call the accessors; the object itself must
// not be moved (a reader thread keeps a pointer to it).
class RendezvousServerProcess {
public:
    // Starts `ostreldesk-rendezvous --bind 127.0.0.1 --port 0 <extraArgs>`. Throws
    // std::runtime_error when the binary cannot be started or no listening line comes within
    // 10 seconds (the error then carries what the server logged).
    explicit RendezvousServerProcess(std::vector<std::string> extraArgs = {});
    ~RendezvousServerProcess();

    RendezvousServerProcess(const RendezvousServerProcess&) = delete;
    RendezvousServerProcess& operator=(const RendezvousServerProcess&) = delete;

    uint16_t port() const { return _port; }
    std::string host() const { return "127.0.0.1"; }
    pid_t pid() const { return _pid; }

    // Sends SIGTERM and waits for the end (SIGKILL after 2 s); returns the exit code, or 128 plus
    // the signal number when a signal ended it. Later calls return -1.
    int stop();

    // The next line the server printed on standard output after its listening line (without the
    // line feed), for example the metrics line; empty when none came within `timeout`.
    std::string nextStdoutLine(std::chrono::milliseconds timeout);

    // Everything the server wrote to standard error so far.
    std::string stderrText();

    // Waits until standard error contains `text` (already or later); false after `timeout`.
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout);

private:
    void _drainStderr();
    int _stop();

    pid_t _pid = -1;
    uint16_t _port = 0;
    int _stdoutFd = -1;
    std::string _stdoutRest;  // read past the listening line, not yet handed out
    int _stderrFd = -1;
    std::thread _stderrReader;
    std::mutex _mutex;
    std::condition_variable _logGrew;
    std::string _stderr;
    bool _stderrEnded = false;
};

}  // namespace ostrel::test

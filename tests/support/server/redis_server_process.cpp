/*
 * Runs redis-server as a child process and talks to it through short-lived loopback connections.
 * The constructor picks a free port and hands it to _startOn, which forks, executes the server and
 * polls it with PING until it answers or exits. _pid is positive only while a child is waiting to
 * be reaped, and _port outlives kill(), which lets start() bring up an empty server at the same
 * address.
 */
#include "support/server/redis_server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::test {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. Returns 0 on failure, which _startOn rejects.
uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // The socket has to be closed before Redis can bind the same port.
    if (fd >= 0)
        close(fd);
    return port;
}

// Sends one inline command and reads the first line of the answer, within two seconds.
std::string exchange(uint16_t port, const std::string& line) {
    // Each call opens its own connection, so nothing carries over between commands, and a refused
    // connection simply gives an empty answer while the server is still starting.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = line + "\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // The answer may come in pieces, so reading goes on until a full line is there; the
            // two seconds cover all the pieces together.
            while (answer.find("\r\n") == std::string::npos) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd entry{fd, POLLIN, 0};
                if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                    break;
                char chunk[512];
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                answer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    const auto end = answer.find("\r\n");
    // Only the first protocol line is returned: for a stored value "abc", GET answers
    // "$3\r\nabc\r\n" and the result is "$3". An incomplete line counts as no answer.
    return end == std::string::npos ? std::string() : answer.substr(0, end);
}

}  // namespace

RedisServerProcess::RedisServerProcess() {
    // The port is free when picked but may be taken before Redis binds it: pick again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (_startOn(freeLoopbackPort()))
            return;
    }
    throw std::runtime_error("redis-server did not start");
}

RedisServerProcess::~RedisServerProcess() { kill(); }

void RedisServerProcess::kill() {
    if (_pid <= 0)
        return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    // Waiting reaps the child, so no zombie is left and the process is really gone on return.
    waitpid(_pid, &status, 0);
    // Makes later calls do nothing; the old id could by then belong to another process.
    _pid = -1;
}

void RedisServerProcess::start() {
    kill();
    // The old listener's port may linger briefly in the kernel; keep trying within the limit.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The deadline is checked only after a failed attempt, so at least one attempt is made.
    while (!_startOn(_port)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("redis-server did not start again on port " + std::to_string(_port));
    }
}

std::string RedisServerProcess::command(const std::string& line) const { return exchange(_port, line); }

bool RedisServerProcess::_startOn(uint16_t port) {
    if (port == 0)
        return false;
    const std::string portText = std::to_string(port);
    std::vector<std::string> args{"redis-server", "--port", portText, "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--daemonize", "no", "--protected-mode", "no",
                                  "--loglevel", "warning"};
    // Built before fork, because allocating memory in the child of a multi-threaded process can
    // deadlock. The pointers lead into args, which must stay unchanged until exec.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, its death sends no signal; the changed parent id
        // reveals that case.
        if (getppid() != parent)
            _exit(127);
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
        }
        // Closes every descriptor from 3 up, so the server does not hold the test's sockets or
        // files open.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Set before the wait, so that kill() below can end a child that never answers.
    _pid = pid;
    _port = port;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (exchange(port, "PING") == "+PONG")
            return true;
        int status = 0;
        // A child that has exited is reaped here, so _pid is cleared to keep kill() from
        // signalling or waiting for it again.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            _pid = -1;
            return false;  // typically the port was taken
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return false;
}

}  // namespace ostrel::test

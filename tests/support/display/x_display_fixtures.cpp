/*
 * Starts private X servers as child processes, prepares their screens and runs client programs or
 * test code against them. The constructors build a command line for start(), which spawns the
 * server and reads its display number from a pipe; runClient() then passes that name on as
 * DISPLAY. The monitor setup runs xrandr through runClient(), so it can only follow a successful
 * start(). The child's pid is the state that start() and stop() share.
 */
#include "x_display_fixtures.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace ostrel::test {
namespace {

// The pointers refer to the strings in `argv` itself, so that vector must outlive the result and
// stay unchanged while it is used. The closing null is what exec and spawn take as the end of the
// list.
std::vector<char *> cArgv(std::vector<std::string> &argv)
{
    std::vector<char *> result;
    for (std::string &a : argv)
        result.push_back(a.data());
    result.push_back(nullptr);
    return result;
}

// Waits for `pid` up to `timeoutMs`; true when it ended.
bool waitForExit(pid_t pid, int timeoutMs, int *status = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int s = 0;
    while (true) {
        const pid_t r = waitpid(pid, &s, WNOHANG);
        // waitpid gives 0 while the child still runs. ECHILD means there is no such child left to
        // wait for, which counts as ended too.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status)
                *status = s;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

XServerProcess::~XServerProcess()
{
    stop();
}

void XServerProcess::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    if (!waitForExit(m_pid, 5000)) {
        kill(m_pid, SIGKILL);
        waitForExit(m_pid, 5000);
    }
    // Makes a second call a no-op: ~DummyXorgDisplay stops the server and the base destructor then
    // calls stop() again.
    m_pid = -1;
}

void XServerProcess::start(std::vector<std::string> argv, int timeoutMs)
{
    int fds[2];
    // Close-on-exec on both ends keeps them out of other programs the test starts; only the write
    // end is opened up again for this server below.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The server writes its display number to this descriptor once it accepts connections.
    argv.push_back("-displayfd");
    argv.push_back(std::to_string(fds[1]));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keep the write end open across exec (dup2 onto itself clears close-on-exec) and silence the
    // server's chatter.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args = cArgv(argv);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, read() reports end of file as soon as the server exits,
    // instead of waiting for the timeout.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    // Set before the wait below, so that a failure from here on can still end the process through
    // stop().
    m_pid = pid;

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The number may arrive in pieces, so reading goes on until the newline: 57 and a newline give
    // the name ":57". Each turn polls only for the time left, so `timeoutMs` bounds the whole
    // wait.
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            break;
        char buffer[16];
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break; // the server exited before announcing a display
        number.append(buffer, std::size_t(got));
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        stop();
        throw std::runtime_error(argv[0] + " did not start a display");
    }
    number.pop_back();
    m_name = ":" + number;
}

void XServerProcess::runClient(const std::vector<std::string> &argv) const
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setenv("DISPLAY", m_name.c_str(), 1);
        if (std::FILE *quiet = std::freopen("/dev/null", "w", stdout); !quiet)
            _exit(126);
        std::vector<std::string> copy = argv;
        std::vector<char *> args = cArgv(copy);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stream flushing that belong to the parent process. A
        // program that cannot be executed shows up as exit code 127.
        _exit(127);
    }
    int status = 0;
    if (!waitForExit(pid, 20000, &status)) {
        kill(pid, SIGKILL);
        waitForExit(pid, 5000);
        throw std::runtime_error(argv[0] + " timed out");
    }
    // The message holds the raw wait status, not the exit code: on Linux, exit code 1 reads as
    // 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed with status " + std::to_string(status));
}

XvfbDisplay::XvfbDisplay(int width, int height)
{
    start({"Xvfb", "-screen", "0",
           std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
           "-noreset"},
          15000);
}

XvfbDisplay::XvfbDisplay(int width, int height, int number)
{
    start({"Xvfb", ":" + std::to_string(number), "-screen", "0",
           std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
           "-noreset"},
          15000);
}

std::unique_ptr<XvfbDisplay> XvfbDisplay::startOnUnsharedNumber(int width, int height)
{
    // Spread by process so that two such tests running at once rarely try the same numbers; a
    // number in use makes the server exit at once and the next one is tried.
    const int first = 800 + int(getpid() % 100) * 10;
    // Process 12345, for example, starts at 800 + 45 * 10 = 1250 and tries up to 1349.
    for (int number = first; number < first + 100; ++number) {
        try {
            return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(width, height, number));
        } catch (const std::runtime_error &) {
        }
    }
    throw std::runtime_error("no free display number from " + std::to_string(first));
}

DummyXorgDisplay::DummyXorgDisplay(std::vector<Monitor> monitors)
{
    if (monitors.empty())
        throw std::invalid_argument("DummyXorgDisplay needs at least one monitor");
    // The box is measured from the origin: 1920x1080 at 0,0 and 1280x1024 at 1920,0 give
    // 3200x1080.
    int width = 0, height = 0;
    for (const Monitor &m : monitors) {
        width = std::max(width, m.x + m.width);
        height = std::max(height, m.y + m.height);
    }
    char folderTemplate[] = "/tmp/od-xorg-XXXXXX";
    if (!mkdtemp(folderTemplate))
        throw std::runtime_error("cannot create a folder for the Xorg configuration");
    m_folder = folderTemplate;
    std::filesystem::create_directory(m_folder + "/conf.d");
    {
        std::ofstream config(m_folder + "/xorg.conf");
        // No input hot-plugging (XTest devices are enough) and no VT switching: the server runs
        // without a real screen or keyboard.
        config << "Section \"ServerFlags\"\n"
                  "  Option \"AutoAddDevices\" \"false\"\n"
                  "  Option \"AutoAddGPU\" \"false\"\n"
                  "  Option \"DontVTSwitch\" \"true\"\n"
                  "EndSection\n"
                  "Section \"Device\"\n"
                  "  Identifier \"dummy\"\n"
                  "  Driver \"dummy\"\n"
                  "  VideoRam 512000\n"
                  "EndSection\n"
                  "Section \"Monitor\"\n"
                  "  Identifier \"monitor\"\n"
                  "  HorizSync 5.0 - 1000.0\n"
                  "  VertRefresh 5.0 - 200.0\n"
                  "EndSection\n"
                  "Section \"Screen\"\n"
                  "  Identifier \"screen\"\n"
                  "  Device \"dummy\"\n"
                  "  Monitor \"monitor\"\n"
                  "  DefaultDepth 24\n"
                  "  SubSection \"Display\"\n"
                  "    Depth 24\n"
                  "    Virtual 7680 4320\n"
                  "  EndSubSection\n"
                  "EndSection\n";
    }
    // Each xrandr call below is a client that connects and leaves; without -noreset the server
    // could reset between them and lose the mode just added.
    start({"Xorg", "-config", m_folder + "/xorg.conf", "-configdir", m_folder + "/conf.d",
           "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts", "-logfile",
           m_folder + "/xorg.log"},
          30000);
    // Xorg keeps the pointer inside the areas that CRTCs show, so the dummy output gets a mode as
    // large as the whole screen; the monitors then divide that area.
    const std::string mode = "od" + std::to_string(width) + "x" + std::to_string(height);
    // Blanking adds 64 columns and 10 lines: for 1920x1080 the totals are 1984x1090, and 1984 *
    // 1090 * 30 gives a clock of 64.88 MHz.
    const int htotal = width + 64, vtotal = height + 10;
    const double clockMhz = double(htotal) * vtotal * 30.0 / 1e6; // about 30 Hz
    char clock[32];
    std::snprintf(clock, sizeof clock, "%.2f", clockMhz);
    runClient({"xrandr", "--newmode", mode, clock, std::to_string(width),
               std::to_string(width + 16), std::to_string(width + 32), std::to_string(htotal),
               std::to_string(height), std::to_string(height + 2), std::to_string(height + 4),
               std::to_string(vtotal)});
    runClient({"xrandr", "--addmode", "DUMMY0", mode});
    runClient({"xrandr", "--fb", std::to_string(width) + "x" + std::to_string(height), "--output",
               "DUMMY0", "--mode", mode});
    // A monitor of 1920x1080 at 1920,0 becomes 1920/508x1080/285+1920+0: 1920 * 254 / 960 is 508
    // mm, and the integer division cuts 285.75 to 285.
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Monitor &m = monitors[i];
        // Physical size at 96 dpi; RandR wants one but nothing here depends on it.
        const std::string geometry = std::to_string(m.width) + "/" +
                                     std::to_string(m.width * 254 / 960) + "x" +
                                     std::to_string(m.height) + "/" +
                                     std::to_string(m.height * 254 / 960) + "+" +
                                     std::to_string(m.x) + "+" + std::to_string(m.y);
        // The first monitor takes over the dummy output, so no automatic monitor remains.
        runClient({"xrandr", "--setmonitor", m.name, geometry, i == 0 ? "DUMMY0" : "none"});
    }
}

DummyXorgDisplay::~DummyXorgDisplay()
{
    // The server must be gone first, as its log file lies in the folder removed below. The error
    // code keeps remove_all from throwing out of a destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

void runOnDisplayThread(const std::string &display, const std::function<void()> &body)
{
    const char *previous = std::getenv("DISPLAY");
    // Copied before setenv, which may invalidate the pointer that getenv returned; afterwards
    // `previous` only tells whether DISPLAY was set at all.
    const std::string saved = previous ? previous : "";
    if (display.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", display.c_str(), 1);
    // An exception that left the thread function would end the process, so it is carried over and
    // rethrown after the join.
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    // DISPLAY belongs to the whole process, so it is restored only after `body` has finished;
    // other threads see the changed value until then.
    worker.join();
    if (previous)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (error)
        std::rethrow_exception(error);
}

} // namespace ostrel::test

// X display servers for tests: a private Xvfb, or Xorg with the dummy driver when several monitors
// are needed (Xvfb keeps no RandR monitors). Both pick a free display number themselves, accept
// local connections only, and are stopped by their destructor. A server that cannot be started
// throws: a test that needs a display fails without one, it never skips.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

// A running X server child process. Not copyable; owned by one test fixture.
class XServerProcess {
public:
    XServerProcess(const XServerProcess &) = delete;
    XServerProcess &operator=(const XServerProcess &) = delete;
    virtual ~XServerProcess();

    // The display name, for instance ":57".
    const std::string &name() const { return m_name; }
    // Runs a program with DISPLAY set to this server and throws if it does not exit with 0.
    void runClient(const std::vector<std::string> &argv) const;
    // Stops the server now (the destructor does it otherwise).
    void stop();

protected:
    XServerProcess() = default;
    // Starts `argv` (which must accept "-displayfd N") and waits until the server accepts
    // connections, at most `timeoutMs`.
    void start(std::vector<std::string> argv, int timeoutMs);

private:
    pid_t m_pid = -1;
    std::string m_name;
};

class XvfbDisplay : public XServerProcess {
public:
    // One screen of width x height at depth 24.
    explicit XvfbDisplay(int width = 1280, int height = 800);

    // The same on a display number far above those that servers picking their own number take
    // (they count up from 0). A test that stops its server and then expects the name to stay
    // dead needs this: a parallel test's new server would otherwise take the freed number.
    static std::unique_ptr<XvfbDisplay> startOnUnsharedNumber(int width, int height);

private:
    XvfbDisplay(int width, int height, int number);
};

class DummyXorgDisplay : public XServerProcess {
public:
    struct Monitor {
        std::string name;
        int x, y, width, height;
    };
    // Xorg with the dummy video driver and a Virtual size that holds every monitor; the screen is
    // set to the monitors' bounding box and each monitor is declared with `xrandr --setmonitor`.
    // Needs root (Xorg opens no VT then); no real screen is touched.
    explicit DummyXorgDisplay(std::vector<Monitor> monitors);
    ~DummyXorgDisplay() override;

private:
    std::string m_folder;
};

// Runs `body` on a new thread with DISPLAY set to `display` (unset when empty), then restores
// DISPLAY. The native core keeps one X connection per thread, opened from DISPLAY on first use,
// so a fresh thread is how a test talks to a display of its own. An exception of `body` is
// rethrown in the caller.
void runOnDisplayThread(const std::string &display, const std::function<void()> &body);

} // namespace ostrel::test

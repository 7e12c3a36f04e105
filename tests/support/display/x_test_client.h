// Small X clients for tests: a window that records the input it receives, and a window painted
// with a known pattern of colour rectangles. Each opens its own connection to the display it is
// given and closes it in its destructor.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace ostrel::test {

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb &) const = default;
};

struct ColorRect {
    int x, y, width, height; // relative to the pattern window
    Rgb color;
};

// An override-redirect window (no window manager involved) at a fixed place, filled with
// `background` and then the rectangles, painted before the constructor returns.
class PatternWindow {
public:
    PatternWindow(const std::string &displayName, int x, int y, int width, int height,
                  Rgb background, std::vector<ColorRect> rects);
    ~PatternWindow();
    PatternWindow(const PatternWindow &) = delete;
    PatternWindow &operator=(const PatternWindow &) = delete;

    // Paints one rectangle now (for moving content) and waits until the server did it.
    void fill(const ColorRect &rect);

private:
    Display *m_display = nullptr;
    unsigned long m_window = 0;
};

// A small window whose colour alternates every `period` on a thread of its own, so that the
// screen is never still: for tests of pacing and delivery rather than of change tracking.
class ChangingArea {
public:
    ChangingArea(const std::string &displayName, int x, int y, int width, int height,
                 std::chrono::milliseconds period = std::chrono::milliseconds(5));
    ~ChangingArea();
    ChangingArea(const ChangingArea &) = delete;
    ChangingArea &operator=(const ChangingArea &) = delete;

private:
    PatternWindow m_window;
    bool m_stop = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

// A window at a fixed place whose whole content changes every `period` on a thread of its own,
// like a moving picture: a texture (gradients and rings) panning sideways by `step` pixels per
// frame, with grain that differs from frame to frame. The frames are kept in server-side pixmaps
// and copied at a new offset each time, so that the client sends a few bytes per frame however
// large the window is. `frames()` counts the frames drawn.
class MovingPicture {
public:
    MovingPicture(const std::string &displayName, int x, int y, int width, int height,
                  std::chrono::microseconds period = std::chrono::microseconds(16'667), int step = 6);
    ~MovingPicture();
    MovingPicture(const MovingPicture &) = delete;
    MovingPicture &operator=(const MovingPicture &) = delete;

    std::uint64_t frames() const;

private:
    Display *m_display = nullptr;
    unsigned long m_window = 0;
    std::array<unsigned long, 3> m_layers{}; // pixmaps of the picture with different grain
    bool m_stop = false;
    std::uint64_t m_frames = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

// Counts how often a region of the screen changes: grabs it every `period` on a thread of its own
// and compares with the previous grab. For benchmarks that need the rate at which a scene really
// moves (a busy machine slows the programs that draw it); sampling much faster than the scene
// changes keeps the count close to the number of changes.
class ScreenChangeCounter {
public:
    ScreenChangeCounter(const std::string &displayName, int x, int y, int width, int height,
                        std::chrono::microseconds period = std::chrono::microseconds(4000));
    ~ScreenChangeCounter();
    ScreenChangeCounter(const ScreenChangeCounter &) = delete;
    ScreenChangeCounter &operator=(const ScreenChangeCounter &) = delete;

    std::uint64_t changes() const;

private:
    Display *m_display = nullptr;
    bool m_stop = false;
    std::uint64_t m_changes = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

// One input event as the recording window saw it.
struct RecordedEvent {
    enum class Type { Motion, ButtonDown, ButtonUp, KeyDown, KeyUp };
    Type type;
    int rootX = 0, rootY = 0;  // pointer position on the screen
    unsigned int button = 0;   // X button number (1 left, 2 middle, 3 right, 4..7 wheel)
    unsigned long keysym = 0;  // keysym of the key with the modifiers of the event
    std::string text;          // UTF-8 of the character a key press typed, if any
    unsigned int state = 0;    // modifier and button mask before a key or button event
};

// A window that covers the given area, takes the keyboard focus, and records pointer, button and
// key events on a thread of its own.
class InputRecorderWindow {
public:
    InputRecorderWindow(const std::string &displayName, int x, int y, int width, int height);
    ~InputRecorderWindow();
    InputRecorderWindow(const InputRecorderWindow &) = delete;
    InputRecorderWindow &operator=(const InputRecorderWindow &) = delete;

    std::vector<RecordedEvent> events() const;
    // The characters typed so far, in order.
    std::string text() const;
    void clear();
    // Waits until `done` holds for the recorded events, at most `timeout`; returns whether it did.
    bool waitFor(const std::function<bool(const std::vector<RecordedEvent> &)> &done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void run();

    Display *m_display = nullptr;
    unsigned long m_window = 0;
    int m_wakeup[2] = {-1, -1};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::thread m_thread;
};

// A passive grab of one key with exactly the given modifiers on the root window, as a window
// manager takes its shortcuts: the key then reaches this client whatever window has the focus.
// One thread only.
class KeyGrab {
public:
    KeyGrab(const std::string &displayName, unsigned long keysym, unsigned int modifiers);
    ~KeyGrab();
    KeyGrab(const KeyGrab &) = delete;
    KeyGrab &operator=(const KeyGrab &) = delete;

    // Whether the grabbed key went down since the grab; reads what arrived, never blocks.
    bool pressed();

private:
    Display *m_display = nullptr;
    unsigned int m_keycode = 0;
    unsigned int m_modifiers = 0;
    bool m_pressed = false;
};

} // namespace ostrel::test

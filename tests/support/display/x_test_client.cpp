/*
 * Provides X clients that show known or changing pictures on a display, count screen changes,
 * record input and grab a key. Each object has its own connection, opened on construction and
 * closed on destruction. The classes that draw or sample continuously run a worker thread: a mutex
 * guards the stop flag and any counter, a condition variable paces the loop, and the destructor
 * raises the flag and joins before X resources are freed. The input recorder keeps the same order
 * but wakes its thread through a pipe.
 */
#include "x_test_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::test {
namespace {

Display *open(const std::string &name)
{
    Display *display = XOpenDisplay(name.c_str());
    if (!display)
        throw std::runtime_error("cannot open display " + name);
    return display;
}

unsigned long pixel(Rgb c)
{
    return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b; // 24-bit TrueColor
}

// Blocks without a time limit and drops other matching events on the way. The window must have
// selected these masks before it was mapped, and `type` must be an event they deliver, or the wait
// does not end.
void waitForEvent(Display *display, Window window, int type)
{
    XEvent event;
    do {
        XWindowEvent(display, window, ExposureMask | StructureNotifyMask, &event);
    } while (event.type != type);
}

// Example with three bytes: 0x20ac gives 0xe0 | 0x02, 0x80 | 0x02 and 0x80 | 0x2c, that is e2 82
// ac.
std::string utf8(char32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xc0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xe0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(char(0xf0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    }
    return out;
}

// The character a keysym types: Latin-1 keysyms are their code points, Unicode keysyms carry
// theirs, and Return and Tab type their control characters.
std::string textOf(KeySym sym)
{
    if (sym == XK_Return)
        return "\n";
    if (sym == XK_Tab)
        return "\t";
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
        return utf8(char32_t(sym));
    if ((sym & 0xff000000) == 0x01000000)
        return utf8(char32_t(sym & 0x00ffffff));
    if (sym == XK_EuroSign)
        return utf8(0x20ac);
    // Modifiers, arrows and other keys without a character add nothing to the recorded text.
    return {};
}

} // namespace

PatternWindow::PatternWindow(const std::string &displayName, int x, int y, int width, int height,
                             Rgb background, std::vector<ColorRect> rects)
    : m_display(open(displayName))
{
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving, resizing or decorating the window, so it stays where the
    // test put it.
    attributes.override_redirect = True;
    attributes.background_pixel = pixel(background);
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, unsigned(width),
                             unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(m_display, m_window);
    // Drawing before the window is visible would be lost, so the rectangles wait for the first
    // Expose. They are painted in order, later ones over earlier ones.
    waitForEvent(m_display, m_window, Expose);
    for (const ColorRect &r : rects)
        fill(r);
}

ChangingArea::ChangingArea(const std::string &displayName, int x, int y, int width, int height,
                           std::chrono::milliseconds period)
    : m_window(displayName, x, y, width, height, {0, 0, 0}, {})
{
    // The window starts black and turn 1 paints white, so the first fill is already a change. The
    // period is counted from the end of each fill, and the predicate lets a stop cut the wait
    // short.
    m_thread = std::thread([this, width, height, period] {
        std::unique_lock lock(m_mutex);
        for (int turn = 1; !m_stop; ++turn) {
            m_window.fill({0, 0, width, height, turn % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}});
            m_wake.wait_for(lock, period, [this] { return m_stop; });
        }
    });
}

ChangingArea::~ChangingArea()
{
    {
        // Setting the flag under the mutex keeps it from slipping in between the thread's check
        // and its wait, where the notification would be missed.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void PatternWindow::fill(const ColorRect &r)
{
    GC gc = XCreateGC(m_display, m_window, 0, nullptr);
    XSetForeground(m_display, gc, pixel(r.color));
    XFillRectangle(m_display, m_window, gc, r.x, r.y, unsigned(r.width), unsigned(r.height));
    XFreeGC(m_display, gc);
    // Waits until the server has drawn, so that a capture over another connection sees the new
    // colour once fill() returns.
    XSync(m_display, False);
}

PatternWindow::~PatternWindow()
{
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

MovingPicture::MovingPicture(const std::string &displayName, int x, int y, int width, int height,
                             std::chrono::microseconds period, int step)
    : m_display(open(displayName))
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, unsigned(width), unsigned(height), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(m_display, m_window);
    waitForEvent(m_display, m_window, Expose);

    // The picture: smooth gradients and rings that repeat every `width` columns. Each of the
    // layers adds its own grain, and the frames cycle through the layers, so that besides the pan
    // (which motion search follows cheaply) fine detail changes every frame as in filmed video.
    const int screen = DefaultScreen(m_display);
    const int depth = DefaultDepth(m_display, screen);
    std::vector<std::uint32_t> base(std::size_t(width) * std::size_t(height));
    // One full turn over the width. The sines below use whole multiples of it, so column `width`
    // would equal column 0 and the pan shows no seam.
    const double turn = 6.283185307179586 / width;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const double a = std::sin(column * turn * 3 + row * 0.011);
            const double b = std::cos(column * turn * 7 - row * 0.023);
            // The horizontal distance for the rings is a sine too, not the plain distance from the
            // centre, so that the rings repeat as well.
            const double dx = std::sin(column * turn) * width / 6.28;
            const double ring = std::sin(std::sqrt(dx * dx + (row - height / 2.0) * (row - height / 2.0)) * 0.09);
            // The range 16 to 239 leaves room for the grain: 239 + 15 = 254 cannot carry into the
            // neighbouring channel.
            auto channel = [](double v) { return std::uint32_t(std::clamp(int(128 + 100 * v), 16, 239)); };
            base[std::size_t(row) * std::size_t(width) + std::size_t(column)] =
                channel(a * 0.7 + ring * 0.3) << 16 | channel(b * 0.6 + a * 0.2) << 8 | channel(ring * 0.8 - b * 0.2);
        }
    // Each layer is kept twice as wide, so that any offset below `width` copies one whole
    // window's worth without wrapping.
    std::vector<std::uint32_t> pixels(base.size());
    // A fixed seed gives the same grain on every run; it is not reset between layers, so their
    // grain differs.
    std::uint32_t noise = 2026;
    GC gc = XCreateGC(m_display, m_window, 0, nullptr);
    for (unsigned long &layer : m_layers) {
        layer = XCreatePixmap(m_display, m_window, unsigned(2 * width), unsigned(height), unsigned(depth));
        for (std::size_t i = 0; i < base.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            const std::uint32_t grain = (noise >> 28) * 0x010101u; // 0..15 on each channel
            pixels[i] = base[i] + grain;
        }
        XImage *image = XCreateImage(m_display, DefaultVisual(m_display, screen), unsigned(depth), ZPixmap, 0,
                                     reinterpret_cast<char *>(pixels.data()), unsigned(width), unsigned(height), 32,
                                     width * 4);
        // Two copies side by side: with a width of 1280, offset 1270 shows columns 1270 to 2549,
        // straight across the join at 1280.
        XPutImage(m_display, layer, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XPutImage(m_display, layer, gc, image, 0, 0, width, 0, unsigned(width), unsigned(height));
        image->data = nullptr; // the vector owns the pixels
        XDestroyImage(image);
        XSync(m_display, False);
    }

    // From here until the join the connection, the layers and `gc` are used by this thread alone;
    // frames() reads just the counter.
    m_thread = std::thread([this, gc, width, height, period, step] {
        std::unique_lock lock(m_mutex);
        auto deadline = std::chrono::steady_clock::now();
        for (int offset = 0; !m_stop; offset = (offset + step) % width) {
            const unsigned long layer = m_layers[m_frames % m_layers.size()];
            // Unlocked while talking to the server, so that frames() and the destructor need not
            // wait for a copy.
            lock.unlock();
            XCopyArea(m_display, layer, m_window, gc, offset, 0, unsigned(width), unsigned(height), 0, 0);
            XSync(m_display, False);
            lock.lock();
            ++m_frames;
            // Frame deadlines rather than sleeps after the work, so that the rate holds when a
            // copy takes a few milliseconds; frames missed on a busy machine are not made up for.
            deadline = std::max(deadline + period, std::chrono::steady_clock::now());
            // With a period of 16 ms, a copy that takes 3 ms is followed by a wait of 13; one that
            // takes 40 moves the deadline to now and the next frame starts at once.
            m_wake.wait_until(lock, deadline, [this] { return m_stop; });
        }
        XFreeGC(m_display, gc);
    });
}

MovingPicture::~MovingPicture()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    for (const unsigned long layer : m_layers)
        XFreePixmap(m_display, layer);
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

std::uint64_t MovingPicture::frames() const
{
    const std::lock_guard lock(m_mutex);
    return m_frames;
}

ScreenChangeCounter::ScreenChangeCounter(const std::string &displayName, int x, int y, int width, int height,
                                         std::chrono::microseconds period)
    : m_display(open(displayName))
{
    // Compares snapshots taken once per period: several updates between two snapshots count as one
    // change, and one that is undone in between is not seen.
    m_thread = std::thread([this, x, y, width, height, period] {
        const Window root = DefaultRootWindow(m_display);
        std::vector<char> previous;
        std::unique_lock lock(m_mutex);
        auto deadline = std::chrono::steady_clock::now();
        while (!m_stop) {
            lock.unlock();
            XImage *image = XGetImage(m_display, root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
            bool changed = false;
            if (image) {
                const std::size_t size = std::size_t(image->bytes_per_line) * std::size_t(height);
                // The first image only sets the baseline. Later ones have the same size, as the
                // area is fixed, so the comparison stays inside the image's data.
                changed = !previous.empty() && !std::equal(previous.begin(), previous.end(), image->data);
                previous.assign(image->data, image->data + size);
                XDestroyImage(image);
            }
            lock.lock();
            if (changed)
                ++m_changes;
            deadline = std::max(deadline + period, std::chrono::steady_clock::now());
            m_wake.wait_until(lock, deadline, [this] { return m_stop; });
        }
    });
}

ScreenChangeCounter::~ScreenChangeCounter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    XCloseDisplay(m_display);
}

std::uint64_t ScreenChangeCounter::changes() const
{
    const std::lock_guard lock(m_mutex);
    return m_changes;
}

InputRecorderWindow::InputRecorderWindow(const std::string &displayName, int x, int y, int width,
                                         int height)
    : m_display(open(displayName))
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x202020;
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, unsigned(width),
                             unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(m_display, m_window);
    waitForEvent(m_display, m_window, MapNotify);
    XSelectInput(m_display, m_window,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask);
    // Setting the focus on a window that is not yet viewable is an error, hence the wait for
    // MapNotify. Window managers leave an override-redirect window alone, so it takes the focus
    // itself.
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    // Once this returns, the server has applied the mask and the focus, so input sent right after
    // construction is recorded.
    XSync(m_display, False);
    if (pipe(m_wakeup) != 0)
        throw std::runtime_error("pipe failed");
    m_thread = std::thread([this] { run(); });
}

InputRecorderWindow::~InputRecorderWindow()
{
    // The thread sleeps in poll() without a timeout, so a byte in the pipe is what ends it. The
    // pipe and the connection are closed after the join, because run() uses both.
    const char stop = 1;
    (void)!write(m_wakeup[1], &stop, 1);
    m_thread.join();
    close(m_wakeup[0]);
    close(m_wakeup[1]);
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

void InputRecorderWindow::run()
{
    // From here on only this thread touches the connection.
    while (true) {
        // Empties Xlib's own queue before sleeping: events already read from the socket would not
        // make poll() return.
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            RecordedEvent recorded{};
            switch (event.type) {
            case MappingNotify:
                // Keys are read with the mapping that is current when they arrive; the input
                // injector remaps spare keycodes on the fly.
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            case MotionNotify:
                recorded.type = RecordedEvent::Type::Motion;
                recorded.rootX = event.xmotion.x_root;
                recorded.rootY = event.xmotion.y_root;
                break;
            case ButtonPress:
            case ButtonRelease:
                recorded.type = event.type == ButtonPress ? RecordedEvent::Type::ButtonDown
                                                          : RecordedEvent::Type::ButtonUp;
                recorded.rootX = event.xbutton.x_root;
                recorded.rootY = event.xbutton.y_root;
                recorded.button = event.xbutton.button;
                recorded.state = event.xbutton.state;
                break;
            case KeyPress:
            case KeyRelease: {
                recorded.type = event.type == KeyPress ? RecordedEvent::Type::KeyDown
                                                       : RecordedEvent::Type::KeyUp;
                char buffer[32];
                KeySym sym = NoSymbol;
                XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
                recorded.keysym = sym;
                recorded.state = event.xkey.state;
                // Text is taken on press only, so that a press and its release type the character
                // once.
                if (event.type == KeyPress)
                    recorded.text = textOf(sym);
                break;
            }
            default:
                continue;
            }
            {
                std::lock_guard lock(m_mutex);
                m_events.push_back(std::move(recorded));
            }
            m_changed.notify_all();
        }
        pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakeup[0], POLLIN, 0}};
        poll(fds, 2, -1);
        if (fds[1].revents)
            return;
    }
}

std::vector<RecordedEvent> InputRecorderWindow::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::string InputRecorderWindow::text() const
{
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const RecordedEvent &e : m_events)
        out += e.text;
    return out;
}

void InputRecorderWindow::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

bool InputRecorderWindow::waitFor(
    const std::function<bool(const std::vector<RecordedEvent> &)> &done,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // Checks at once and then after each recorded event, so earlier events count too. `done` runs
    // with the mutex held and should use the vector it gets; events() and text() would lock the
    // same mutex again.
    return m_changed.wait_for(lock, timeout, [&] { return done(m_events); });
}

KeyGrab::KeyGrab(const std::string &displayName, unsigned long keysym, unsigned int modifiers)
    : m_display(open(displayName)), m_modifiers(modifiers)
{
    m_keycode = XKeysymToKeycode(m_display, keysym);
    if (m_keycode == 0) {
        // The destructor does not run when a constructor throws, so the connection is closed here.
        XCloseDisplay(m_display);
        throw std::runtime_error("no key for the keysym to grab");
    }
    // The grab matches this exact set of modifiers; with Num Lock on in addition, the key press
    // does not trigger it.
    XGrabKey(m_display, int(m_keycode), modifiers, DefaultRootWindow(m_display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(m_display, False);
}

KeyGrab::~KeyGrab()
{
    XUngrabKey(m_display, int(m_keycode), m_modifiers, DefaultRootWindow(m_display));
    XCloseDisplay(m_display);
}

bool KeyGrab::pressed()
{
    // No thread reads this connection; events wait until a call collects them. Nothing here resets
    // m_pressed, so one press keeps the result true from then on.
    while (XPending(m_display)) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == KeyPress && event.xkey.keycode == m_keycode)
            m_pressed = true;
    }
    return m_pressed;
}

} // namespace ostrel::test

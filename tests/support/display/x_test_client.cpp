#include "x_test_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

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

void waitForEvent(Display *display, Window window, int type)
{
    XEvent event;
    do {
        XWindowEvent(display, window, ExposureMask | StructureNotifyMask, &event);
    } while (event.type != type);
}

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
    return {};
}

} // namespace

PatternWindow::PatternWindow(const std::string &displayName, int x, int y, int width, int height,
                             Rgb background, std::vector<ColorRect> rects)
    : m_display(open(displayName))
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel(background);
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, unsigned(width),
                             unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(m_display, m_window);
    waitForEvent(m_display, m_window, Expose);
    for (const ColorRect &r : rects)
        fill(r);
}

ChangingArea::ChangingArea(const std::string &displayName, int x, int y, int width, int height,
                           std::chrono::milliseconds period)
    : m_window(displayName, x, y, width, height, {0, 0, 0}, {})
{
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
    XSync(m_display, False);
}

PatternWindow::~PatternWindow()
{
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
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
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    XSync(m_display, False);
    if (pipe(m_wakeup) != 0)
        throw std::runtime_error("pipe failed");
    m_thread = std::thread([this] { run(); });
}

InputRecorderWindow::~InputRecorderWindow()
{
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
                break;
            case KeyPress:
            case KeyRelease: {
                recorded.type = event.type == KeyPress ? RecordedEvent::Type::KeyDown
                                                       : RecordedEvent::Type::KeyUp;
                char buffer[32];
                KeySym sym = NoSymbol;
                XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
                recorded.keysym = sym;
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
    return m_changed.wait_for(lock, timeout, [&] { return done(m_events); });
}

} // namespace ostrel::test

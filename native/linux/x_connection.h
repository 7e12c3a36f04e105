// The calling thread's own X connection.
//
// Xlib connections are not shared between threads here: each thread that captures or injects input
// opens its own on first use (from $DISPLAY) and keeps it until the thread ends. A connection that
// failed (server gone) is dropped and reopened on the next call.
//
// X protocol errors raised by our requests are recorded instead of ending the process, and a lost
// server marks the connection dead instead of calling exit(), which Xlib would otherwise do (and
// SIGPIPE, which Xlib raises writing to a vanished server, is ignored unless the program set it).
#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace ostrel::native {

// Per-connection state of a service (shared memory segments, saved keyboard mappings). It is
// destroyed with its connection, before the display is closed.
class XAttachment {
public:
    virtual ~XAttachment() = default;
};

class XConnection {
public:
    // The calling thread's connection, opened if needed; null when no display can be opened.
    static XConnection *forThisThread();
    // A connection of its own, bound to no thread (the caller serialises its use); its errors are
    // recorded like those of the per-thread connections. Null when no display can be opened.
    static std::unique_ptr<XConnection> openPrivate();

    Display *display() const { return m_display; }
    Window root() const { return m_root; }
    int screen() const { return m_screen; }

    // Whether the server went away; every later request on this connection is void.
    bool lost() const { return m_lost; }

    // Runs the requests issued since the last call to a round trip and reports whether the server
    // answered any of them with an error. Clears the recorded error.
    bool syncAndCheck();

    // Whether XTest is available (probed once per connection).
    bool hasXTest() const { return m_hasXTest; }
    bool hasXShm() const { return m_hasXShm; }
    bool hasRandr() const { return m_hasRandr; }

    enum class Slot { Capture, Input, Count };
    XAttachment *attachment(Slot slot) const { return m_attachments[int(slot)].get(); }
    void setAttachment(Slot slot, std::unique_ptr<XAttachment> value)
    {
        m_attachments[int(slot)] = std::move(value);
    }

    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

private:
    explicit XConnection(Display *display);
    static void installHandlers();
    static XConnection *owning(Display *display);
    static int onError(Display *display, XErrorEvent *event);
    static int onIoError(Display *display);
    static void onIoErrorExit(Display *display, void *self);

    Display *m_display = nullptr;
    Window m_root = 0;
    int m_screen = 0;
    bool m_lost = false;
    bool m_errorSeen = false;
    bool m_hasXTest = false;
    bool m_hasXShm = false;
    bool m_hasRandr = false;
    bool m_private = false;
    std::unique_ptr<XAttachment> m_attachments[int(Slot::Count)];
};

} // namespace ostrel::native

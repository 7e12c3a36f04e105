#include "x_connection.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <csignal>
#include <memory>
#include <algorithm>
#include <mutex>
#include <vector>

namespace ostrel::native {
namespace {

thread_local std::unique_ptr<XConnection> t_connection;

// Handlers are process-wide in Xlib; the ones that were installed before ours keep handling every
// display that is not one of our connections (for instance a toolkit's own).
XErrorHandler g_previousErrorHandler = nullptr;
XIOErrorHandler g_previousIoErrorHandler = nullptr;
std::once_flag g_handlersInstalled;

// Connections opened by openPrivate, which the handlers recognise besides the thread's own.
std::mutex g_privateMutex;
std::vector<XConnection *> g_privateConnections;
// Every display the core opened and has not closed yet, whichever thread owns it. A lost server is
// noticed by whichever thread talks to it next, also while a connection is being torn down (a
// thread's own connection at thread exit, a display closing after its server died); such a loss
// must never reach Xlib's default handler, which ends the process.
std::vector<Display *> g_openDisplays;

void rememberDisplay(Display *display)
{
    const std::lock_guard lock(g_privateMutex);
    g_openDisplays.push_back(display);
}

void forgetDisplay(Display *display)
{
    const std::lock_guard lock(g_privateMutex);
    std::erase(g_openDisplays, display);
}

bool isOurDisplay(Display *display)
{
    const std::lock_guard lock(g_privateMutex);
    return std::ranges::find(g_openDisplays, display) != g_openDisplays.end();
}

} // namespace

XConnection *XConnection::forThisThread()
{
    if (t_connection && t_connection->lost())
        t_connection.reset();
    if (t_connection)
        return t_connection.get();

    installHandlers();
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    t_connection.reset(new XConnection(display));
    return t_connection.get();
}

std::unique_ptr<XConnection> XConnection::openPrivate()
{
    installHandlers();
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    std::unique_ptr<XConnection> connection(new XConnection(display));
    connection->m_private = true;
    const std::lock_guard lock(g_privateMutex);
    g_privateConnections.push_back(connection.get());
    return connection;
}

void XConnection::installHandlers()
{
    std::call_once(g_handlersInstalled, [] {
        // Xlib writes to its socket without MSG_NOSIGNAL: a server that went away would end the
        // process with SIGPIPE on the next request, before the handlers below could mark the
        // connection lost. A disposition the program chose itself is left alone.
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
        XInitThreads();
        g_previousErrorHandler = XSetErrorHandler(&XConnection::onError);
        g_previousIoErrorHandler = XSetIOErrorHandler(&XConnection::onIoError);
    });
}

XConnection *XConnection::owning(Display *display)
{
    if (t_connection && t_connection->m_display == display)
        return t_connection.get();
    const std::lock_guard lock(g_privateMutex);
    for (XConnection *connection : g_privateConnections)
        if (connection->m_display == display)
            return connection;
    return nullptr;
}

XConnection::XConnection(Display *display)
    : m_display(display), m_root(DefaultRootWindow(display)), m_screen(DefaultScreen(display))
{
    rememberDisplay(display);
    XSetIOErrorExitHandler(display, &XConnection::onIoErrorExit, this);
    int event = 0, error = 0, major = 0, minor = 0;
    m_hasXTest = XTestQueryExtension(display, &event, &error, &major, &minor) == True;
    m_hasXShm = XShmQueryExtension(display) == True;
    m_hasRandr = XRRQueryExtension(display, &event, &error) == True &&
                 XRRQueryVersion(display, &major, &minor) && (major > 1 || minor >= 5);
    XTestGrabControl(display, True); // keep injecting while another client grabs the server
}

XConnection::~XConnection()
{
    for (auto &attachment : m_attachments)
        attachment.reset();
    // A lost connection is still closed to free Xlib's memory; Xlib sends nothing on it. The
    // connection stays registered until it is closed: closing flushes and waits for the server,
    // and a server that died meanwhile (a display going away before a process exits) must find
    // the connection ours, or Xlib's default handler ends the process.
    if (m_display) {
        XCloseDisplay(m_display);
        forgetDisplay(m_display);
    }
    if (m_private) {
        const std::lock_guard lock(g_privateMutex);
        std::erase(g_privateConnections, this);
    }
}

bool XConnection::syncAndCheck()
{
    if (m_lost)
        return false;
    // Events are discarded: these connections select none, but every client still receives
    // MappingNotify and XKB notifications, which would otherwise pile up in Xlib's queue.
    XSync(m_display, True);
    const bool ok = !m_errorSeen && !m_lost;
    m_errorSeen = false;
    return ok;
}

int XConnection::onError(Display *display, XErrorEvent *event)
{
    if (XConnection *connection = owning(display)) {
        connection->m_errorSeen = true;
        return 0;
    }
    return g_previousErrorHandler ? g_previousErrorHandler(display, event) : 0;
}

int XConnection::onIoError(Display *display)
{
    if (XConnection *connection = owning(display)) {
        connection->m_lost = true;
        return 0; // the exit handler below keeps Xlib from ending the process
    }
    if (isOurDisplay(display))
        return 0; // another thread's connection, or one being closed: its exit handler marks it
    return g_previousIoErrorHandler ? g_previousIoErrorHandler(display) : 0;
}

void XConnection::onIoErrorExit(Display *, void *self)
{
    // Returning here instead of exiting leaves the connection unusable but the process alive.
    static_cast<XConnection *>(self)->m_lost = true;
}

} // namespace ostrel::native

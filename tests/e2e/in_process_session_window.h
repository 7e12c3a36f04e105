#pragma once
// The session window in the calling process, as the end-to-end benchmarks drive it: connected
// as the end-to-end viewer to the host's id, on loopback. Event thread only; needs a
// QApplication.

#include "viewer_e2e_support.h"

#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"

#include "support/coro_test.h"

#include <QRect>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::test {

class InProcessSessionWindow {
public:
    // Opens the window on the server (or a proxy in front of it) at `port` and shows it at
    // `geometry`, or at the session window's size where the platform places it.
    InProcessSessionWindow(quint16 port, const QString &password, SessionConnectorOptions options,
                           std::optional<QRect> geometry = std::nullopt)
        : m_window(std::make_unique<SessionWindowApp>(
              SessionWindowParameters{kViewerE2eHostId, kViewerE2eViewerId, QStringLiteral("127.0.0.1"), port,
                                      password, false},
              [this](int code) { m_exits.push_back(code); }, std::move(options)))
    {
        if (geometry)
            m_window->setGeometry(*geometry);
        else
            m_window->resize(kSessionWindowRect.size());
        m_window->show();
    }
    // The window reports its exit into this object.
    InProcessSessionWindow(const InProcessSessionWindow &) = delete;
    InProcessSessionWindow &operator=(const InProcessSessionWindow &) = delete;

    // The session's state, once the session page exists (null before and after).
    RemoteSessionPageState *state() const
    {
        return m_window && m_window->sessionPage() ? m_window->sessionPage()->state().get() : nullptr;
    }

    // Starts finishing the session if there is one, then closes the window (see close()).
    void finish()
    {
        if (RemoteSessionPageState *session = state())
            session->finishSession();
        close();
    }
    // Waits up to 10 s for the window to ask for its exit, then destroys it.
    void close()
    {
        spinUntil([&] { return !m_exits.empty(); }, std::chrono::seconds(10));
        m_window.reset();
    }

private:
    std::vector<int> m_exits;
    std::unique_ptr<SessionWindowApp> m_window;
};

} // namespace ostrel::test

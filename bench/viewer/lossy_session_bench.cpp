// A whole session whose direct media path loses datagrams: the real server, the real
// `ostreldesk --host-session` on an Xvfb display of 1920x1080 with busy content, and the session
// window in this process, which reaches the server through a seeded lossy proxy (TCP passes
// untouched; UDP datagrams of fragment size towards the viewer are lost at the given rate). The
// two links then meet on the server's relay, and every video datagram crosses the proxy.
//
// Two phases, the same loss and seed: the viewer answers nothing (the host sends one parity part
// per frame, as to any plain viewer), then the viewer takes up the block code. For each: frames
// presented per second, keyframe requests per minute, and whether video was still on the direct
// path at the end (the viewer falls back to the relay lane after 3 s without a keyframe).
//
// Usage: od_lossy_session_bench [seconds per phase, default 20] [loss in %, default 2]

#include "in_process_session_window.h"
#include "viewer_e2e_support.h"

#include "network/session_capabilities.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"
#include "support/network/udp_loss_proxy.h"

#include <QApplication>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::test;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const QString kPassword = QStringLiteral("B3nchPw9");

// Busy content, repainted every 8 ms on a thread of its own: a bar sweeping across the screen and
// tiles of changing colours all over it, so that frames run to tens of kilobytes as with video
// or scrolling, where a frame spans many datagrams.
class BusyScreen {
public:
    explicit BusyScreen(const std::string &display)
        : m_window(display, 0, 0, kWidth, kHeight, {20, 30, 60}, {{200, 200, 400, 300, {230, 200, 40}}})
    {
        m_thread = std::thread([this] {
            int x = 0;
            std::uint32_t state = 12345;
            auto next = [&state] { return state = state * 1664525u + 1013904223u; };
            while (!m_stop) {
                m_window.fill({x, 0, 64, kHeight, {20, 30, 60}});
                x = (x + 24) % (kWidth - 64);
                m_window.fill({x, 0, 64, kHeight, {240, 240, 240}});
                for (int tile = 0; tile < 24; ++tile) {
                    const int column = int(next() >> 8) % 16;
                    const int row = int(next() >> 8) % 16;
                    const std::uint32_t colour = next();
                    m_window.fill({column * 120, row * 67, 120, 67,
                                   {std::uint8_t(colour >> 24), std::uint8_t(colour >> 16), std::uint8_t(colour >> 8)}});
                }
                std::this_thread::sleep_for(8ms);
            }
        });
    }
    ~BusyScreen()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    PatternWindow m_window;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

void phase(bool agreed, double loss, std::chrono::seconds length, RendezvousServerProcess &server,
           HostMainWindowDouble &mainWindow)
{
    UdpLossProxy proxy(QHostAddress::LocalHost, server.port(), true);
    proxy.setImpairment(UdpLossProxy::Direction::toClient,
                        NetworkImpairment{.loss = loss, .impairFromSize = 200, .seed = 2026});
    int presented = 0;
    int keyframeRequests = 0;
    bool measuring = false;
    SessionConnectorOptions options;
    if (!agreed)
        options.session.capabilities = CapabilitySet{};
    options.session.onPresented = [&](qint64, qint64) {
        if (measuring)
            ++presented;
    };
    options.session.onKeyframeRequested = [&] {
        if (measuring)
            ++keyframeRequests;
    };
    InProcessSessionWindow window(proxy.port(), kPassword, options);
    auto state = [&] { return window.state(); };
    const char *name = agreed ? "agreed" : "plain";
    const bool started = spinUntil([&] { return state() && !state()->picture().isNull(); }, 30s) &&
                         spinUntil([&] { return state() && state()->directRoute(); }, 15s);
    if (!started) {
        std::printf("  %-9s no session on the direct path came about\n", name);
    } else {
        const auto before = proxy.counters(UdpLossProxy::Direction::toClient);
        const auto begin = std::chrono::steady_clock::now();
        measuring = true;
        spinFor(length);
        measuring = false;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const auto after = proxy.counters(UdpLossProxy::Direction::toClient);
        std::printf("  %-9s %5.1f frames/s shown, %6.1f keyframe requests/min, %s at the end "
                    "(%llu of %llu video datagrams lost)\n",
                    name, presented / seconds, keyframeRequests * 60.0 / seconds,
                    state()->directRoute() ? "still direct" : "back on the relay lane",
                    static_cast<unsigned long long>(after.dropped - before.dropped),
                    static_cast<unsigned long long>(after.impaired - before.impaired));
    }
    std::fflush(stdout);
    window.finish();
    spinUntil([&] { return mainWindow.host()->state() == QProcess::NotRunning; }, 10s);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const double loss = (argc > 2 ? std::atof(argv[2]) : 2.0) / 100.0;
    QTemporaryDir appData;
    qputenv("APPDATA", appData.path().toUtf8());

    XvfbDisplay display(kWidth, kHeight);
    BusyScreen busy(display.name());
    RendezvousServerProcess server;
    HostMainWindowDouble mainWindow(server, display.name(), {kPassword});
    std::printf("end to end with %g %% of video datagrams lost on the direct path, host on Xvfb %dx%d with "
                "busy content, %d s per phase\n",
                loss * 100, kWidth, kHeight, seconds);
    phase(false, loss, std::chrono::seconds(seconds), server, mainWindow);
    phase(true, loss, std::chrono::seconds(seconds), server, mainWindow);
    return 0;
}

/*
 * Joins a viewer window and a controllable host inside one test process, so a test can drive one
 * end and inspect the other. The fixture registers the host before the test body runs; open() then
 * creates the window, whose session request reaches serve(). That coroutine answers, authenticates
 * the lanes and starts a listener for each, and the listeners fill the packet lists that tests
 * read. Both ends share one event loop, so waiting is done by spinning it, not by blocking.
 * Teardown runs from the viewer side to the host side, because listeners write into the host
 * object.
 */
#pragma once
// The session window in-process against the real rendezvous server, with a scripted host that
// speaks the host's side of the protocol with the product's own channel and packet codecs.
#include "core/connection_history_store.h"
#include "core/device_preview_store.h"
#include "core/native_desktop_core.h"
#include "core/screen_decoder_worker.h"
#include "network/direct_media_link.h"
#include "network/host_channel.h"
#include "network/remote_broker.h"
#include "network/secure_channel.h"
#include "network/session_capabilities.h"
#include "network/session_packets.h"
#include "viewer/active_session_lock.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/remote_file_manager_dialog.h"
#include "viewer/session_window_app.h"
#include "transfer/file_transfer_messages.h"
#include "themes/ostrel_theme.h"

#include "support/coro_test.h"
#include "support/server/rendezvous_server_process.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

namespace ostrel::test {

using namespace std::chrono_literals;

const QString kHostId = QStringLiteral("731904562");
const QString kViewerId = QStringLiteral("258036147");
const QString kPassword = QStringLiteral("secreto1");

// The host's side: presence, approval, lanes, authentication, then whatever the test does with
// the channels. Event thread only.
class ScriptedHost {
public:
    // With ignore, serve() returns without responding, so the viewer's request stays unanswered by
    // this host.
    enum class Answer { accept, reject, ignore };

    ScriptedHost(const QString &server, quint16 port) : m_broker(server, port), m_presence(server, port)
    {
        // Blocks until presence is registered or 10 s pass, so a window opened afterwards finds
        // the host reachable. The callback captures this, so the object must stay at one address.
        runTask(m_presence.connect([](const QString &) {},
                                   [this](const IncomingSession &incoming) { serve(incoming); }, kHostId),
                10s);
    }
    ~ScriptedHost() { closeChannels(); }

    // These fields are read as each session arrives, so a test can change the behaviour between a
    // first connection and a reconnection.
    Answer answer = Answer::accept;
    QStringList passwords{kPassword};
    bool replyHello = true;
    bool openControlLane = true;
    // Counts accepted sessions only; the id and secret below belong to the latest one.
    int sessions = 0;
    QString sessionId;
    QString sessionSecret;
    std::shared_ptr<SecureChannel> media;
    std::shared_ptr<SecureChannel> control;
    std::optional<QString> authenticationFailure;
    // Packets accumulate across sessions. A test that checks for something after a reconnection
    // has to clear the list or remember its size first.
    std::vector<RemotePacket> mediaPackets;
    std::vector<RemotePacket> controlPackets;

    void closeChannels()
    {
        // Each member is emptied before its channel is closed, so a repeated call, such as the
        // destructor's after TearDown, does nothing.
        for (auto *channel : {&media, &control})
            if (*channel)
                std::exchange(*channel, nullptr)->close();
    }

    bool received(const std::vector<RemotePacket> &packets, quint8 type) const
    {
        return std::any_of(packets.begin(), packets.end(), [&](const RemotePacket &p) { return p.type == type; });
    }

private:
    // Takes the session by value because the coroutine outlives the callback whose reference it
    // came from.
    QCoro::Task<void> serve(IncomingSession incoming)
    {
        if (answer == Answer::ignore)
            co_return;
        co_await m_broker.respond(answer == Answer::accept, kHostId, incoming.sessionSecret, incoming.sessionId);
        if (answer != Answer::accept)
            co_return;
        ++sessions;
        sessionId = incoming.sessionId;
        sessionSecret = incoming.sessionSecret;
        // The task is started here but awaited only after the control lane has been tried, so both
        // openings can overlap.
        auto mediaLane = m_broker.openRelay(kHostId, kRelayRoleHost, incoming.sessionSecret, incoming.sessionId);
        std::shared_ptr<ByteChannel> controlLane;
        // A failed control lane is swallowed and leaves the pointer null, which is the same path
        // as openControlLane being false: the session goes on with media alone.
        if (openControlLane) {
            try {
                controlLane = co_await m_broker.openRelay(kHostId, kRelayRoleHost, incoming.sessionSecret,
                                                          incoming.sessionId, RelayLane::control);
            } catch (const std::exception &) {
            }
        }
        auto lane = co_await std::move(mediaLane);
        try {
            // Authentication consumes the first packet, so it is added to the list by hand below;
            // listen() would never see it.
            auto accepted = co_await SecureChannel::acceptFirstPacket(lane, passwords, incoming.sessionId);
            std::shared_ptr<SecureChannel> controlChannel;
            if (controlLane) {
                auto acceptedControl = co_await SecureChannel::acceptFirstPacket(controlLane, passwords,
                                                                                 incoming.sessionId);
                controlChannel = acceptedControl.channel;
                controlPackets.push_back(acceptedControl.firstPacket);
            }
            // Both members are set only once every opened lane has authenticated, with no
            // suspension between them. A test that sees media set can therefore rely on control
            // being final too.
            media = accepted.channel;
            control = controlChannel;
            mediaPackets.push_back(accepted.firstPacket);
            if (replyHello) {
                media->send(PacketType::helloReply);
                if (control)
                    control->send(PacketType::helloReply);
            }
            // Counted before the listener starts, so lanesEnded can never exceed lanesListening,
            // even if the lane ends at once.
            ++lanesListening;
            listen(media, &mediaPackets);
            if (control) {
                ++lanesListening;
                listen(control, &controlPackets);
            }
        } catch (const std::exception &error) {
            // Reached by any standard exception in the block, so a control lane that fails to
            // authenticate also ends the media lane.
            authenticationFailure = QString::fromUtf8(error.what());
            lane->close();
            if (controlLane)
                controlLane->close();
        }
    }

    // Holds its own reference to the channel, but only a raw pointer to the list. The host must
    // outlive the coroutine, hence the wait in TearDown.
    QCoro::Task<void> listen(std::shared_ptr<SecureChannel> channel, std::vector<RemotePacket> *into)
    {
        try {
            // The loop has no normal exit; receive() throwing is what ends it and counts the lane
            // as ended.
            for (;;) {
                RemotePacket packet = co_await channel->receive();
                into->push_back(std::move(packet));
            }
        } catch (const std::exception &) {
            ++lanesEnded;
        }
    }

public:
    int lanesListening = 0;
    int lanesEnded = 0;

private:

    // Declared before the presence channel so that it is destroyed after it: the presence callback
    // uses the broker.
    RemoteBroker m_broker;
    HostChannel m_presence;
};

inline QString outputFolder()
{
    const QString folder = QStringLiteral(OSTRELDESK_BIN_DIR "/../screenshots");
    QDir().mkpath(folder);
    return folder;
}

class ViewerSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure here skips the test body but not TearDown, which is why TearDown checks host
        // for null.
        ASSERT_TRUE(m_home.isValid());
        qputenv("APPDATA", m_home.path().toUtf8());
        host = std::make_unique<ScriptedHost>(QString::fromStdString(server.host()), server.port());
    }
    void TearDown() override
    {
        // As the session-window process does before it exits: the window destroyed, then the
        // event loop run until its connector and session screen are gone; then the host's lanes
        // closed and its listeners ended. A task still waiting when the test is over would hold
        // what it waits on for ever (a leak at exit).
        std::weak_ptr<SessionConnector> connector;
        // Weak references, since owning ones would keep alive the very objects being waited for.
        // If no window was opened both are already expired and the wait ends at once.
        std::weak_ptr<RemoteSessionPageState> state;
        if (window) {
            connector = window->connector();
            if (RemoteSessionPage *page = window->sessionPage())
                state = page->state();
        }
        window.reset();
        spinUntil([&] { return connector.expired() && state.expired(); }, 5s);
        // A decoder still starting learns from the event loop that its session is gone.
        EXPECT_TRUE(spinUntil([] { return ScreenDecoderWorker::waitForAllWorkersToEnd(0ms); }, 5s))
            << "a decoder outlived its window";
        if (host) {
            host->closeChannels();
            spinUntil([&] { return host->lanesEnded >= host->lanesListening; }, 5s);
        }
        host.reset();
        qunsetenv("APPDATA");
    }

    SessionConnectorOptions fastOptions() const
    {
        // The five reconnection delays add up to 750 ms, so a test can run through all of them
        // quickly.
        SessionConnectorOptions options;
        options.approvalPollInterval = 50ms;
        options.reconnectDelays = {50ms, 100ms, 150ms, 200ms, 250ms};
        return options;
    }

    void open(SessionConnectorOptions options, QString target = kHostId, bool savedPassword = false)
    {
        SessionWindowParameters parameters{target, kViewerId, QString::fromStdString(server.host()), server.port(),
                                           kPassword, savedPassword};
        // Exit codes are collected instead of ending the test process.
        window = std::make_unique<SessionWindowApp>(parameters, [this](int code) { exits.push_back(code); },
                                                    std::move(options));
        window->resize(1000, 700);
        window->show();
        const auto connector = window->connector();
        auto redraw = connector->onChanged;
        // Wraps the window's own handler, which still runs last. Only consecutive repeats are
        // dropped: A, A, B, A is recorded as A, B, A.
        connector->onChanged = [this, connector, redraw] {
            if (statuses.empty() || statuses.back() != connector->status())
                statuses.push_back(connector->status());
            redraw();
        };
    }

    QString shownMessage() const
    {
        return window->findChild<QLabel *>(QStringLiteral("connectingMessage"))->text();
    }
    bool waitForError(std::chrono::milliseconds limit = 10s)
    {
        return spinUntil([&] { return window->connector()->hasError(); }, limit);
    }
    RemoteSessionPageState *session() const
    {
        // Null until the session page exists. The pointer is not owning, so fetch it again after
        // anything that may replace the page.
        return window->sessionPage() ? window->sessionPage()->state().get() : nullptr;
    }
    bool waitForAuthentication(std::chrono::milliseconds limit = 15s)
    {
        return spinUntil([&] { return session() && session()->status().startsWith(QString::fromUtf8("Cifrado · ")); },
                         limit);
    }
    void saveScreenshot(const QString &name)
    {
        window->grab().save(outputFolder() + QLatin1Char('/') + name);
    }

    // Members are destroyed in reverse order, so exits and statuses would go before the window
    // whose callbacks append to them. TearDown resets the window explicitly first.
    QTemporaryDir m_home;
    RendezvousServerProcess server;
    std::unique_ptr<ScriptedHost> host;
    std::unique_ptr<SessionWindowApp> window;
    std::vector<int> exits;
    QStringList statuses;
};

// Access units of a moving picture from the core's own encoder; the first is a keyframe.
inline std::vector<QByteArray> encodedFrames(int width, int height, int count)
{
    auto core = NativeDesktopCore::tryLoad();
    EXPECT_TRUE(core);
    std::vector<QByteArray> units;
    // EXPECT_TRUE records the failure without returning, so this check avoids using a null core;
    // the caller gets an empty list.
    if (!core)
        return units;
    const auto encoder = core->videoEncoderCreate(width, height, 30, 4'000'000);
    for (int i = 0; i < count; ++i) {
        QByteArray rgba(qsizetype(width) * height * 4, Qt::Uninitialized);
        for (int p = 0; p < width * height; ++p) {
            const int x = p % width;
            // Red is a horizontal ramp that shifts by 8 each frame: column 250 holds 250 in frame
            // 0 and (250 + 8) % 256 = 2 in frame 1. Green follows the row.
            rgba[p * 4] = char((x + i * 8) % 256);
            rgba[p * 4 + 1] = char(p / width % 256);
            rgba[p * 4 + 2] = char(200);
            rgba[p * 4 + 3] = char(255);
        }
        const QByteArray unit = core->videoEncoderEncode(encoder, rgba);
        // Frames for which the encoder returns nothing are skipped, so the result may hold fewer
        // than count units. The timestamp is milliseconds times 1000, that is, microseconds.
        if (!unit.isEmpty())
            units.push_back(encodeVideoFrame({QDateTime::currentMSecsSinceEpoch() * 1000, quint32(width),
                                              quint32(height)},
                                             unit));
    }
    core->videoEncoderDestroy(encoder);
    return units;
}

} // namespace ostrel::test

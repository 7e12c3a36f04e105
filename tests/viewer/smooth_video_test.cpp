// Smooth video on the viewer's side: taking up the host's offer, the reception reports, the
// frame rate and route in the status line, and the bounded queue of direct frames.
#include "viewer_session_fixture.h"

#include "network/video_reception_report.h"
#include "viewer/video_reception_meter.h"

#include <QRegularExpression>
#include <QtEndian>

namespace ostrel::test {
namespace {

const QRegularExpression kClockOnly(QString::fromUtf8("^Cifrado · \\d{2}:\\d{2}:\\d{2}$"));
const QRegularExpression kClockFpsRoute(QString::fromUtf8("^Cifrado · \\d{2}:\\d{2}:\\d{2} · (\\d+) fps · (Directo|VPS)$"));

std::vector<VideoReceptionReport> reportsIn(const std::vector<RemotePacket> &packets)
{
    std::vector<VideoReceptionReport> reports;
    for (const RemotePacket &p : packets)
        if (p.type == kVideoReceptionReportType)
            if (const auto report = decodeVideoReceptionReport(p.payload))
                reports.push_back(*report);
    return reports;
}

struct ReportTotals {
    quint64 reports = 0;
    quint64 framesReceived = 0;
    quint64 framesLost = 0;
    quint64 fragmentsReceived = 0;
    quint64 fragmentsLost = 0;
    quint64 bytesReceived = 0;
    quint64 framesPresented = 0;
};

ReportTotals totalsOf(const std::vector<VideoReceptionReport> &reports)
{
    ReportTotals t;
    for (const VideoReceptionReport &r : reports) {
        ++t.reports;
        t.framesReceived += r.framesReceived;
        t.framesLost += r.framesLost;
        t.fragmentsReceived += r.fragmentsReceived;
        t.fragmentsLost += r.fragmentsLost;
        t.bytesReceived += r.bytesReceived;
        t.framesPresented += r.framesPresented;
    }
    return t;
}

// Reports with frames carry the spread of (arrival − capture); the test's frames were captured
// on this machine moments before.
void expectPlausibleDelays(const std::vector<VideoReceptionReport> &reports)
{
    for (const VideoReceptionReport &r : reports) {
        if (r.framesReceived == 0)
            continue;
        EXPECT_LE(r.delayMinMicros, r.delayMaxMicros);
        EXPECT_GE(r.delayMinMicros, 0);
        EXPECT_LT(r.delayMaxMicros, 60'000'000);
    }
}

// The capture time (µs) written into a video-frame payload.
QByteArray withCaptureTime(QByteArray payload, qint64 captureMicros)
{
    qToBigEndian(captureMicros, payload.data());
    return payload;
}

int shownFps(const QString &status)
{
    const auto match = kClockFpsRoute.match(status);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

struct OfferCase {
    const char *offerHex;
    const char *answerHex;
    bool smooth;
};

class SmoothVideoOfferTest : public ViewerSessionTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(SmoothVideoOfferTest, TheAnswerNamesSmoothVideoOnlyWhenOfferedAndOnlyThenReportsFollow)
{
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication());
    EXPECT_TRUE(kClockOnly.match(session()->status()).hasMatch()) << session()->status().toStdString();
    ASSERT_TRUE(spinUntil([&] { return session()->decoderStarted(); }, 20s)); // so that pictures come
    host->media->send(PacketType::capabilities, QByteArray::fromHex(GetParam().offerHex));
    const auto frames = encodedFrames(320, 180, 6);
    for (const QByteArray &frame : frames)
        host->media->send(PacketType::videoFrame, frame);
    const auto acknowledged = [&] {
        return std::count_if(host->mediaPackets.begin(), host->mediaPackets.end(),
                             [](const RemotePacket &p) { return p.type == PacketType::frameAcknowledgement; });
    };
    ASSERT_TRUE(spinUntil([&] { return acknowledged() == qsizetype(frames.size()); }, 20s));
    std::vector<QByteArray> answers;
    for (const RemotePacket &p : host->mediaPackets)
        if (p.type == kCapabilityAnswerType)
            answers.push_back(p.payload);
    EXPECT_EQ(answers, std::vector<QByteArray>{QByteArray::fromHex(GetParam().answerHex)});
    EXPECT_EQ(session()->smoothVideo(), GetParam().smooth);

    if (!GetParam().smooth) {
        spinFor(1000ms); // four report periods
        EXPECT_TRUE(reportsIn(host->mediaPackets).empty());
        return;
    }
    // On the relay route the reports count relay frames and no fragments; each frame once.
    const int presented = session()->videoCounters().framesPresented;
    ASSERT_TRUE(spinUntil([&] {
        const ReportTotals t = totalsOf(reportsIn(host->mediaPackets));
        return t.framesReceived == frames.size() && t.framesPresented == quint64(presented);
    }, 20s));
    const quint64 reportsSoFar = reportsIn(host->mediaPackets).size();
    ASSERT_TRUE(spinUntil([&] { return reportsIn(host->mediaPackets).size() >= reportsSoFar + 2; }, 20s));
    const auto reports = reportsIn(host->mediaPackets);
    const ReportTotals t = totalsOf(reports);
    EXPECT_EQ(t.framesReceived, frames.size());
    EXPECT_EQ(t.framesPresented, quint64(presented));
    EXPECT_EQ(t.fragmentsReceived + t.fragmentsLost + t.bytesReceived + t.framesLost, 0u);
    expectPlausibleDelays(reports);
    for (const VideoReceptionReport &r : reports)
        EXPECT_GT(r.periodMicros, 0u);
    // While connected the status shows the frame rate and the route.
    ASSERT_TRUE(spinUntil([&] { return kClockFpsRoute.match(session()->status()).hasMatch(); }, 5s))
        << session()->status().toStdString();
    EXPECT_TRUE(session()->status().endsWith(QStringLiteral(" · VPS")));
}

INSTANTIATE_TEST_SUITE_P(Offers, SmoothVideoOfferTest,
                         ::testing::Values(OfferCase{"0102", "02", false}, OfferCase{"010203", "0203", true},
                                           OfferCase{"03", "03", true}),
                         [](const ::testing::TestParamInfo<OfferCase> &info) {
                             return std::string("Offer") + info.param.offerHex;
                         });

// A host that sends over a real direct link: the reports describe the link, the status says
// "Directo".
TEST_F(ViewerSessionTest, DirectFramesAreReportedWithTheirFragmentsAndTheStatusNamesTheRoute)
{
    auto options = fastOptions();
    options.directMedia.readyLimit = 20s; // the scripted host establishes its end after the hello
    open(options);
    ASSERT_TRUE(waitForAuthentication());
    host->media->send(PacketType::capabilities, QByteArray::fromHex("0103"));
    ASSERT_TRUE(spinUntil([&] { return session()->smoothVideo(); }, 20s));

    quint64 fragmentsSent = 0;
    quint64 fragmentBytesSent = 0;
    DirectMediaLinkOptions hostOptions;
    hostOptions.readyLimit = 20s;
    hostOptions.outgoing = [&](QByteArrayView datagram) {
        if (parseFragment(datagram)) {
            ++fragmentsSent;
            fragmentBytesSent += quint64(datagram.size());
        }
        return true;
    };
    const auto link = runTask(DirectMediaLink::establish(kPassword, kHostId, DirectPeerRole::host,
                                                         QString::fromStdString(server.host()), server.port(),
                                                         host->sessionId, host->sessionSecret, hostOptions),
                              30s);
    ASSERT_TRUE(link);
    ASSERT_TRUE(spinUntil([&] { return session()->directRoute(); }, 20s));
    EXPECT_TRUE(kClockOnly.match(session()->status()).hasMatch()) << session()->status().toStdString();

    const auto frames = encodedFrames(320, 180, 6);
    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_GT(runTask(link->sendVideo(frames[i], i == 0), 15s), 0);
    ASSERT_TRUE(spinUntil([&] {
        const ReportTotals t = totalsOf(reportsIn(host->mediaPackets));
        return t.framesReceived == frames.size() && t.bytesReceived == fragmentBytesSent &&
               t.framesPresented == quint64(session()->videoCounters().framesPresented);
    }, 20s));
    const auto reports = reportsIn(host->mediaPackets);
    const ReportTotals t = totalsOf(reports);
    EXPECT_EQ(t.framesLost, 0u);
    EXPECT_EQ(t.fragmentsLost, 0u);
    // Copies of the keyframe and parity parts behind a whole frame arrive but are not taken.
    EXPECT_GT(t.fragmentsReceived, 0u);
    EXPECT_LE(t.fragmentsReceived, fragmentsSent);
    EXPECT_GE(t.framesPresented, 1u);
    expectPlausibleDelays(reports);

    ASSERT_TRUE(spinUntil([&] { return kClockFpsRoute.match(session()->status()).hasMatch(); }, 5s));
    EXPECT_TRUE(session()->status().endsWith(QStringLiteral(" · Directo"))) << session()->status().toStdString();
    // Pictures that keep coming show as a frame rate above zero.
    std::size_t next = 1;
    ASSERT_TRUE(spinUntil([&] {
        if (shownFps(session()->status()) > 0)
            return true;
        runTask(link->sendVideo(frames[next++ % frames.size()], false), 15s);
        return false;
    }, 20s));
    link->close();
}

// The viewer falls behind on purpose: frames are handed over faster than it can decode them
// (in one go, without a turn of the event loop between them).
TEST_F(ViewerSessionTest, DirectFramesWaitInABoundedQueueAndOnlyTheNewestIsShown)
{
    std::vector<qint64> presentedCaptures;
    auto options = fastOptions();
    options.session.onPresented = [&](qint64 capture, qint64) { presentedCaptures.push_back(capture); };
    open(options);
    ASSERT_TRUE(waitForAuthentication());
    const auto authenticated = std::chrono::steady_clock::now(); // the session state is older
    // Frames of one stream (the first a keyframe), then the keyframe of a new stream, with
    // capture times 16 ms apart.
    auto frames = encodedFrames(320, 180, 25);
    frames.push_back(encodedFrames(320, 180, 1).front());
    ASSERT_EQ(frames.size(), 26u);
    const qint64 base = QDateTime::currentMSecsSinceEpoch() * 1000;
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = withCaptureTime(frames[i], base + qint64(i) * 16'000);
    const auto feed = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            session()->handleDirectMediaPacket(RemotePacket{PacketType::videoFrame, frames[i]});
    };
    const auto counters = [&] { return session()->videoCounters(); };

    // Five at once: the first goes straight to the decoder, four wait; all are decoded, of the
    // waiting ones only the newest is shown.
    ASSERT_TRUE(spinUntil([&] { return session()->decoderStarted(); }, 20s));
    feed(0, 5);
    EXPECT_EQ(counters().directQueuePeak, 4);
    ASSERT_TRUE(spinUntil([&] { return counters().framesDecoded == 5; }, 20s));
    ASSERT_TRUE(spinUntil([&] { return presentedCaptures.size() == 2; }, 20s));
    EXPECT_EQ(presentedCaptures, (std::vector<qint64>{base, base + 4 * 16'000}));
    EXPECT_EQ(counters().framesPassedOver, 3);
    EXPECT_EQ(session()->decodeFailures(), 0);
    EXPECT_FALSE(host->received(host->controlPackets, PacketType::keyframeRequest));

    // Twenty at once overrun the bound: the waiting frames are dropped, the viewer asks for a
    // keyframe and ignores what is not one.
    // Keyframe requests are spaced; the session's first may go 450 ms after its start.
    ASSERT_TRUE(spinUntil([&] { return std::chrono::steady_clock::now() - authenticated > 600ms; }, 5s));
    feed(5, 25);
    EXPECT_EQ(counters().directQueuePeak, RemoteSessionPageState::kDirectQueueFrames);
    EXPECT_EQ(counters().directQueueOverflows, 1);
    ASSERT_TRUE(spinUntil([&] { return host->received(host->controlPackets, PacketType::keyframeRequest); }, 20s));
    ASSERT_TRUE(spinUntil([&] { return counters().framesDecoded == 6; }, 20s));
    feed(25, 26);
    ASSERT_TRUE(spinUntil([&] { return counters().framesDecoded == 7; }, 20s));
    ASSERT_TRUE(spinUntil([&] { return presentedCaptures.size() == 4; }, 20s));
    // The first of the twenty went straight to the decoder and was shown; then the keyframe.
    EXPECT_EQ(presentedCaptures, (std::vector<qint64>{base, base + 4 * 16'000, base + 5 * 16'000, base + 25 * 16'000}));
    EXPECT_LE(counters().directQueuePeak, RemoteSessionPageState::kDirectQueueFrames);
    EXPECT_EQ(session()->decodeFailures(), 0);
}

// A loss right after the keyframe that answered the last request: the new request goes at once,
// however soon after the last one, and not after a wait tick (which needs a direct link, so that
// here it would never come). Overruns of the queue stand in for the losses.
TEST_F(ViewerSessionTest, ALossRightAfterTheAnsweringKeyframeAsksForTheNextAtOnce)
{
    int requests = 0;
    auto options = fastOptions();
    options.session.onKeyframeRequested = [&] { ++requests; };
    open(options);
    ASSERT_TRUE(waitForAuthentication());
    ASSERT_TRUE(spinUntil([&] { return session()->decoderStarted(); }, 20s));
    const auto first = encodedFrames(320, 180, 25);
    const auto second = encodedFrames(320, 180, 25); // a new stream: its first frame is a keyframe
    const qint64 base = QDateTime::currentMSecsSinceEpoch() * 1000;
    qint64 capture = base;
    const auto feed = [&](const std::vector<QByteArray> &frames) {
        for (const QByteArray &frame : frames) {
            session()->handleDirectMediaPacket(RemotePacket{PacketType::videoFrame, withCaptureTime(frame, capture)});
            capture += 1'000;
        }
    };

    // The stream's keyframe answers the host's start; the overrun behind it asks at once.
    feed(first);
    EXPECT_EQ(session()->videoCounters().directQueueOverflows, 1);
    EXPECT_EQ(requests, 1);
    // The answer, and right behind it another overrun: the second request goes while still
    // inside the spacing of the first, in the same call.
    const auto answered = std::chrono::steady_clock::now();
    feed(second);
    EXPECT_EQ(session()->videoCounters().directQueueOverflows, 2);
    if (std::chrono::steady_clock::now() - answered < RemoteSessionPageState::kKeyframeRequestSpacing)
        EXPECT_EQ(requests, 2); // what the spacing would have held back
    ASSERT_TRUE(spinUntil([&] {
        return std::count_if(host->controlPackets.begin(), host->controlPackets.end(), [](const RemotePacket &p) {
                   return p.type == PacketType::keyframeRequest;
               }) == 2;
    }, 20s));
    EXPECT_EQ(requests, 2);
}

// Frames that span more capture time than the queue may hold are dropped the same way, also
// when fewer than its bound in number; a keyframe that overruns it starts afresh by itself.
TEST_F(ViewerSessionTest, AQueueSpanningTooMuchVideoStartsAgainAtAKeyframe)
{
    std::vector<qint64> presentedCaptures;
    auto options = fastOptions();
    options.session.onPresented = [&](qint64 capture, qint64) { presentedCaptures.push_back(capture); };
    open(options);
    ASSERT_TRUE(waitForAuthentication());
    ASSERT_TRUE(spinUntil([&] { return session()->decoderStarted(); }, 20s));
    auto frames = encodedFrames(320, 180, 3);
    frames.push_back(encodedFrames(320, 180, 1).front());
    const qint64 base = QDateTime::currentMSecsSinceEpoch() * 1000;
    const qint64 beyond = std::chrono::microseconds(RemoteSessionPageState::kDirectQueueSpan).count() + 1;
    const std::vector<qint64> captures{base, base + 10'000, base + 20'000, base + 10'000 + beyond};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i] = withCaptureTime(frames[i], captures[i]);
        session()->handleDirectMediaPacket(RemotePacket{PacketType::videoFrame, frames[i]});
    }
    EXPECT_EQ(session()->videoCounters().directQueueOverflows, 1);
    ASSERT_TRUE(spinUntil([&] { return session()->videoCounters().framesDecoded == 2; }, 20s));
    ASSERT_TRUE(spinUntil([&] { return presentedCaptures.size() == 2; }, 20s));
    EXPECT_EQ(presentedCaptures, (std::vector<qint64>{captures[0], captures[3]}));
    EXPECT_EQ(session()->videoCounters().framesPassedOver, 0);
}

// Periods of one meter: the relay route, a link counted from its first reading, a link that
// replaces it counted from zero, and a capture time that would overflow the delay.
TEST(VideoReceptionMeterTest, ReportsTheActiveRouteAndCountsEachLinkFromItsOwnStart)
{
    const auto t0 = VideoReceptionMeter::Clock::now();
    VideoReceptionMeter meter(t0);
    const AesKey key{};
    const auto linkA = DirectMediaLink::createUnregistered(key, DirectPeerRole::controller, QHostAddress::LocalHost, 9,
                                                           QStringLiteral("s"));
    const auto linkB = DirectMediaLink::createUnregistered(key, DirectPeerRole::controller, QHostAddress::LocalHost, 9,
                                                           QStringLiteral("s"));
    ASSERT_TRUE(linkA && linkB);
    const auto counters = [](quint64 fragments, quint64 frames, quint64 framesLost, quint64 fragmentsLost,
                             quint64 bytes) {
        DirectMediaLink::Counters c;
        c.fragmentsAccepted = fragments;
        c.framesDelivered = frames;
        c.framesLost = framesLost;
        c.fragmentsLost = fragmentsLost;
        c.bytesReceived = bytes;
        return c;
    };

    meter.frameArrived(1'000, 6'000, false);
    meter.frameArrived(2'000, 4'000, false);
    meter.frameArrived(100, 90'100, true); // not on the reported route
    meter.framePresented();
    VideoReceptionReport r = meter.takeReport(t0 + 250ms, nullptr, {});
    EXPECT_EQ(r, (VideoReceptionReport{250'000, 2, 0, 0, 0, 0, 1, 2'000, 5'000}));

    meter.frameArrived(100, 50'100, true);
    r = meter.takeReport(t0 + 500ms, linkA, counters(10, 3, 1, 2, 5'000));
    EXPECT_EQ(r, (VideoReceptionReport{250'000, 3, 1, 10, 2, 5'000, 0, 50'000, 50'000}));
    r = meter.takeReport(t0 + 750ms, linkA, counters(15, 5, 1, 4, 8'000));
    EXPECT_EQ(r, (VideoReceptionReport{250'000, 2, 0, 5, 2, 3'000, 0, 0, 0}));
    r = meter.takeReport(t0 + 1000ms, linkB, counters(4, 1, 0, 0, 700));
    EXPECT_EQ(r, (VideoReceptionReport{250'000, 1, 0, 4, 0, 700, 0, 0, 0}));

    meter.frameArrived(std::numeric_limits<qint64>::min(), 1'000, true);
    meter.frameArrived(std::numeric_limits<qint64>::max(), -1'000, true);
    r = meter.takeReport(t0 + 1250ms, linkB, counters(4, 1, 0, 0, 700));
    EXPECT_EQ(r.delayMinMicros, std::numeric_limits<qint64>::min());
    EXPECT_EQ(r.delayMaxMicros, std::numeric_limits<qint64>::max());
    EXPECT_TRUE(decodeVideoReceptionReport(encodeVideoReceptionReport(r)));
}

} // namespace
} // namespace ostrel::test

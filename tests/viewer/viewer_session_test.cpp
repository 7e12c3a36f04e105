// The session window in-process against the real rendezvous server, with a scripted host.
#include "viewer_session_fixture.h"

namespace ostrel::test {
namespace {

// This is one long session whose steps build on each other. The lists host->mediaPackets and
// host->controlPackets keep growing throughout, so a later step has to compare against a count
// taken earlier or look for a payload of its own; moving a step changes what the following ones
// see.
TEST_F(ViewerSessionTest, AnApprovedSessionShowsThePictureAcknowledgesFramesAndEndsWithCodeZero)
{
    auto options = fastOptions();
    options.session.timings.previewInterval = 0ms; // a preview with every picture
    open(options);
    EXPECT_EQ(window->connector()->status(), QString::fromUtf8("Solicitando autorización…"));
    saveScreenshot(QStringLiteral("viewer-connecting.png"));
    ASSERT_TRUE(waitForAuthentication());
    // The list is compared whole, so an extra, repeated or swapped status fails here. The first
    // text is already set when open() returns and is not part of the list, which is why it is read
    // from the connector above.
    EXPECT_EQ(statuses, (QStringList{QString::fromUtf8("Esperando autorización remota…"),
                                     QString::fromUtf8("Abriendo canal cifrado…")}));
    EXPECT_TRUE(ActiveSessionLock::isHeld(kHostId));
    ASSERT_TRUE(host->control);
    // Hello on both lanes.
    EXPECT_FALSE(window->findChild<QWidget *>(QStringLiteral("displayChooser"))->isVisible());

    // The count is larger than the viewer takes up: 40 is sent and 16 is expected from
    // displayCount() below, so the value is capped rather than refused.
    host->media->send(PacketType::displayCount, QByteArray(1, char(40)));
    // The 1 that stands for files is the second byte here, so the check of remoteSupportsFiles()
    // below also shows that the whole list is searched and not just its start.
    host->media->send(PacketType::capabilities, QByteArray::fromHex("0001"));
    const auto frames = encodedFrames(320, 180, 5);
    for (const QByteArray &frame : frames)
        host->media->send(PacketType::videoFrame, frame);
    host->media->send(PacketType::videoFrame, QByteArray(16, 0)); // nothing to decode: not acknowledged
    ASSERT_TRUE(spinUntil([&] {
        return std::count_if(host->mediaPackets.begin(), host->mediaPackets.end(),
                             [](const RemotePacket &p) { return p.type == PacketType::frameAcknowledgement; }) ==
               qsizetype(frames.size());
    }));
    // The wait above ends as soon as five acknowledgements are in, which would also happen just
    // before a wrong sixth one. The extra 200 ms give an acknowledgement of the empty frame time
    // to arrive before the count is taken again.
    spinFor(200ms);
    EXPECT_EQ(std::count_if(host->mediaPackets.begin(), host->mediaPackets.end(),
                            [](const RemotePacket &p) { return p.type == PacketType::frameAcknowledgement; }),
              qsizetype(frames.size()));
    ASSERT_TRUE(spinUntil([&] { return !session()->picture().isNull(); }));
    EXPECT_EQ(session()->frameWidth(), 320);
    EXPECT_EQ(session()->displayCount(), 16);
    EXPECT_TRUE(session()->remoteSupportsFiles());
    // The picture is held at the size it is drawn, within one pixel for rounding, while
    // frameWidth() keeps the 320 of the host's frame. The preview checked further down has the
    // frame's size, 320 by 180, not the drawn one.
    const QRectF rect = session()->pictureRect();
    EXPECT_NEAR(session()->picture().width(), rect.width(), 1.0);
    EXPECT_NEAR(session()->picture().height(), rect.height(), 1.0);
    EXPECT_TRUE(host->received(host->mediaPackets, PacketType::hello));
    EXPECT_TRUE(host->received(host->controlPackets, PacketType::hello));
    // A host that offers nothing to take up gets no answer (it would not know one).
    EXPECT_FALSE(host->received(host->mediaPackets, kCapabilityAnswerType));
    // Pending saves have to finish before the file is opened, or the image could be read before it
    // is written and come out with no size.
    DevicePreviewStore::waitForPendingSaves();
    const QImage preview(DevicePreviewStore::fileFor(kHostId));
    EXPECT_EQ(preview.size(), QSize(320, 180));

    // Out of the foreground frames are still decoded and acknowledged, but nothing is shown or saved.
    QFile::remove(DevicePreviewStore::fileFor(kHostId));
    // A deep copy, so the later comparison is with the pixels of this moment and not with the
    // session's own image.
    const QImage shown = session()->picture().copy();
    const auto acknowledged = [&] {
        return std::count_if(host->mediaPackets.begin(), host->mediaPackets.end(),
                             [](const RemotePacket &p) { return p.type == PacketType::frameAcknowledgement; });
    };
    // The baseline is taken before the three new frames are sent. With five acknowledged so far,
    // the wait below ends at 5 + 3 = 8.
    const auto before = acknowledged();
    session()->setForeground(false);
    const auto more = encodedFrames(320, 180, 3);
    for (const QByteArray &frame : more)
        host->media->send(PacketType::videoFrame, frame);
    // The acknowledgements prove that the frames were handled; without this wait the two checks
    // that nothing changed would pass simply because nothing had arrived yet.
    ASSERT_TRUE(spinUntil([&] { return acknowledged() == before + qsizetype(more.size()); }));
    EXPECT_EQ(session()->picture(), shown);
    // The old file was removed after its save had finished, so a file found now could only come
    // from the background frames. With a preview interval of zero, one of them would have been
    // enough to write it.
    DevicePreviewStore::waitForPendingSaves();
    EXPECT_FALSE(QFile::exists(DevicePreviewStore::fileFor(kHostId)));
    session()->setForeground(true);

    // Clipboard text of this machine reaches the host.
    QGuiApplication::clipboard()->setText(QStringLiteral("desde el visor"));
    ASSERT_TRUE(spinUntil([&] {
        return std::any_of(host->mediaPackets.begin(), host->mediaPackets.end(), [](const RemotePacket &p) {
            return p.type == PacketType::clipboardText && p.payload == "desde el visor";
        });
    }, 3s));

    // A later count replaces the earlier one, here 16 by 2. The chooser's items are named from 1,
    // so displayItem2 is the last one left.
    host->media->send(PacketType::displayCount, QByteArray(1, char(2)));
    ASSERT_TRUE(spinUntil([&] { return session()->displayCount() == 2; }));
    auto *second = window->findChild<QToolButton *>(QStringLiteral("displayItem2"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->toolTip(), QStringLiteral("Pantalla 2"));
    window->findChild<QToolButton *>(QStringLiteral("displayItem1"))->click(); // the marked one: nothing
    second->click();
    ASSERT_TRUE(spinUntil([&] { return host->received(host->controlPackets, PacketType::selectDisplay); }));
    // An exact count, because both buttons were clicked: a packet for the already marked display
    // would have been sent ahead of the one waited for and would make this two.
    EXPECT_EQ(std::count_if(host->controlPackets.begin(), host->controlPackets.end(),
                            [](const RemotePacket &p) { return p.type == PacketType::selectDisplay; }),
              1);
    saveScreenshot(QStringLiteral("viewer-session-two-displays.png"));

    // Clipboard from the host lands on this machine and is not sent back.
    host->media->send(PacketType::clipboardText, QString::fromUtf8("hola ñandú").toUtf8());
    ASSERT_TRUE(spinUntil([] { return QGuiApplication::clipboard()->text() == QString::fromUtf8("hola ñandú"); }));
    // An echo can only be ruled out by giving it time to come. The check then compares the payload
    // and not just the type, since the list already holds the clipboard packet sent from this
    // machine earlier.
    spinFor(1200ms);
    EXPECT_FALSE(std::any_of(host->mediaPackets.begin(), host->mediaPackets.end(), [](const RemotePacket &p) {
        return p.type == PacketType::clipboardText && p.payload == QString::fromUtf8("hola ñandú").toUtf8();
    }));

    window->findChild<QToolButton *>(QStringLiteral("endButton"))->click();
    ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    // The farewell was flushed to the socket before the window ended, but it still crosses the
    // relay server (another process) before the host reads it.
    EXPECT_TRUE(spinUntil([&] { return host->received(host->controlPackets, PacketType::endOfSession); }));
    EXPECT_FALSE(ActiveSessionLock::isHeld(kHostId));
}

// The answer travels on the media lane, like the offers and the frame, so the order of packets
// there tells when the viewer is done with both offers and the list of answers can be collected.
TEST_F(ViewerSessionTest, AnOfferOfTheBlockCodeGetsOneAnswerNamingOnlyIt)
{
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication());
    // Files, the block code and a value this viewer does not know; then the same offer again.
    host->media->send(PacketType::capabilities, QByteArray::fromHex("01c802"));
    host->media->send(PacketType::capabilities, QByteArray::fromHex("01c802"));
    // A frame behind the offers: the viewer handled both offers before it acknowledges the frame.
    host->media->send(PacketType::videoFrame, encodedFrames(320, 180, 1).front());
    ASSERT_TRUE(spinUntil([&] { return host->received(host->mediaPackets, kCapabilityAnswerType); }));
    ASSERT_TRUE(spinUntil([&] { return host->received(host->mediaPackets, PacketType::frameAcknowledgement); }));
    std::vector<QByteArray> answers;
    for (const RemotePacket &p : host->mediaPackets)
        if (p.type == kCapabilityAnswerType)
            answers.push_back(p.payload);
    // Of the offered 01, c8 and 02 only 02 comes back. The 01 is not repeated in the answer
    // although it does switch on file support, the unknown c8 is dropped, and the second offer
    // adds no second answer.
    EXPECT_EQ(answers, std::vector<QByteArray>{QByteArray::fromHex("02")});
    EXPECT_TRUE(session()->remoteSupportsFiles());
}

// An end packet without a payload is a plain end, and the window exits with code 0. The next test
// sends the same packet with a reason, which keeps the window open instead.
TEST_F(ViewerSessionTest, TheHostsEndOfSessionClosesTheWindow)
{
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication());
    host->control->send(PacketType::endOfSession);
    ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(ViewerSessionTest, AHostWhoseDesktopRefusedSaysSoAndOffersARetry)
{
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication());
    host->control->send(PacketType::endOfSession, encodeSessionEnd(SessionEndReason::desktopRefused));
    ASSERT_TRUE(spinUntil([&] { return window->connector()->hasError(); }));
    EXPECT_EQ(shownMessage(), QString::fromUtf8("El escritorio del equipo remoto no permitió compartir la pantalla."));
    EXPECT_TRUE(window->findChild<QPushButton *>(QStringLiteral("retryButton"))->isVisible());
    EXPECT_TRUE(exits.empty()) << "the window stays to say why";
    saveScreenshot(QStringLiteral("viewer-desktop-refused.png"));
}

TEST_F(ViewerSessionTest, RefusedStartsShowTheirTextsAndOfferARetry)
{
    // Each row pairs a host behaviour with the text it must lead to. Three polls let the
    // unanswered request expire quickly, while 90 leave room for a real answer. In the last row
    // the target is another device, so the scripted host's accept plays no part.
    struct Case {
        const char *name;
        ScriptedHost::Answer answer;
        QString target;
        int polls;
        QString text;
    };
    const Case cases[] = {
        {"rejected", ScriptedHost::Answer::reject, kHostId, 90, QString::fromUtf8("El usuario remoto rechazó la conexión.")},
        {"no answer", ScriptedHost::Answer::ignore, kHostId, 3, QString::fromUtf8("La solicitud de conexión expiró.")},
        {"unknown device", ScriptedHost::Answer::accept, QStringLiteral("111222333"), 90,
         QString::fromUtf8("El equipo 111222333 no está disponible.")},
    };
    for (const Case &c : cases) {
        // The same scripted host serves all the rows, so its answer has to be set before the
        // window opens and sends its request.
        host->answer = c.answer;
        auto options = fastOptions();
        options.approvalPolls = c.polls;
        open(options, c.target);
        ASSERT_TRUE(waitForError()) << c.name;
        EXPECT_EQ(shownMessage(), c.text) << c.name;
        EXPECT_EQ(window->connector()->status(), QString::fromUtf8("No se pudo conectar")) << c.name;
        EXPECT_TRUE(window->findChild<QPushButton *>(QStringLiteral("retryButton"))->isVisible()) << c.name;
        // The test is for the file and not just for isHeld(), because a lock file stays behind
        // after its release. A missing file therefore shows that the lock was never taken in a
        // start that failed.
        EXPECT_FALSE(QFile::exists(ActiveSessionLock::lockFile(c.target))) << c.name;
        if (c.answer == ScriptedHost::Answer::reject)
            saveScreenshot(QStringLiteral("viewer-failure.png"));
        window.reset();
    }
}

TEST_F(ViewerSessionTest, ASecondWindowForTheSameDeviceIsRefusedAndClosesItsChannels)
{
    // The test holds the lock itself and so plays the first window; the lock refuses a second
    // holder even within one process.
    auto held = ActiveSessionLock::acquire(kHostId);
    ASSERT_TRUE(held);
    open(fastOptions());
    ASSERT_TRUE(waitForError(15s));
    EXPECT_EQ(shownMessage(), QString::fromUtf8("Ya tienes una sesión activa con este equipo."));
    // The viewer sent nothing and closed its lanes: the host's wait for the first packet ends.
    ASSERT_TRUE(spinUntil([&] { return host->authenticationFailure.has_value(); }));
    // The release has to come before the retry, which would otherwise meet the same refusal. It
    // also comes after the host's wait has ended, so the retry starts with the first attempt's
    // lanes closed.
    ActiveSessionLock::release(held);

    // "Reintentar" now succeeds.
    window->findChild<QPushButton *>(QStringLiteral("retryButton"))->click();
    EXPECT_TRUE(waitForAuthentication());
}

TEST_F(ViewerSessionTest, AWrongSavedPasswordIsRemovedFromTheHistory)
{
    QDir().mkpath(m_home.filePath(QStringLiteral("OstrelDesk")));
    {
        // The store lives in its own scope and is gone before the window opens. Two devices are
        // remembered so that the end of the test can tell the removal of one password from the
        // loss of the whole history.
        auto core = NativeDesktopCore::tryLoad();
        ASSERT_TRUE(core);
        ConnectionHistoryStore store(ConnectionHistoryStore::defaultDirectory(),
                                     std::make_shared<NativeSecretProtector>(*core));
        store.remember(kHostId, kPassword, true);
        store.remember(QStringLiteral("123456789"), QStringLiteral("otra1234"), true);
    }
    // The host now accepts only a password other than the saved one, so authentication fails after
    // the connection itself has been approved.
    host->passwords = {QStringLiteral("distinta9")};
    open(fastOptions(), kHostId, true);
    ASSERT_TRUE(waitForError(20s));
    // Only the beginning and the end of the message are fixed. The detail between them comes from
    // the failure and is left open.
    EXPECT_TRUE(shownMessage().startsWith(QString::fromUtf8("No se pudo completar la autenticación remota: ")))
        << shownMessage().toStdString();
    EXPECT_TRUE(shownMessage().endsWith(QString::fromUtf8(
        "\n\nLa contraseña guardada fue eliminada porque ya no es válida. Ingresa la contraseña temporal actual o "
        "configura nuevamente el acceso sin confirmación.")));
    // A new store is opened on the same directory, so what is checked is what was left on disk and
    // not a copy held in memory.
    auto core = NativeDesktopCore::tryLoad();
    ConnectionHistoryStore store(ConnectionHistoryStore::defaultDirectory(), std::make_shared<NativeSecretProtector>(*core));
    EXPECT_EQ(store.passwordFor(kHostId), std::nullopt);
    EXPECT_EQ(store.passwordFor(QStringLiteral("123456789")), QStringLiteral("otra1234"));
    EXPECT_FALSE(ActiveSessionLock::isHeld(kHostId));
}

TEST_F(ViewerSessionTest, AHostThatNeverAnswersTheHelloIsReportedAsApprovedButNotStarted)
{
    host->replyHello = false;
    auto options = fastOptions();
    // One second is enough for the missing hello to count as a failure well within the 15 s wait
    // below. The host has already approved by then, so the message must differ from those for a
    // refusal or an expired request.
    options.session.timings.authenticationLimit = 1s;
    open(options);
    ASSERT_TRUE(waitForError(15s));
    EXPECT_EQ(shownMessage(), QString::fromUtf8("El equipo remoto aprobó la solicitud, pero no pudo iniciar la sesión. "
                                                "Verifica que OstrelDesk esté actualizado y abierto en ese equipo, y "
                                                "vuelve a intentar."));
}

// The first test finds selectDisplay among the control packets; with no control lane the same
// packet has to turn up among the media packets. The wait for authentication is longer here
// because the session has to start without the lane that never opens.
TEST_F(ViewerSessionTest, ASessionWithoutAControlLaneRunsOnTheMediaLane)
{
    host->openControlLane = false;
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication(40s));
    EXPECT_EQ(window->connector()->controlChannel(), nullptr);
    session()->selectDisplay(0);
    // The count is sent and waited for first, so that index 2, counted from zero, names the last
    // of three displays.
    host->media->send(PacketType::displayCount, QByteArray(1, char(3)));
    ASSERT_TRUE(spinUntil([&] { return session()->displayCount() == 3; }));
    session()->selectDisplay(2);
    ASSERT_TRUE(spinUntil([&] { return host->received(host->mediaPackets, PacketType::selectDisplay); }));
}

TEST_F(ViewerSessionTest, ABrokenTransportReconnectsAndKeepsTheLock)
{
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication());
    const auto firstRelay = window->connector()->relayChannel();
    host->closeChannels();
    ASSERT_TRUE(spinUntil([&] { return statuses.contains(QString::fromUtf8("Reconectando (1/5)…")); }));
    // The lock is looked at while no transport is up: it belongs to the window's session and not
    // to a connection, so another window cannot take the device during the gap.
    EXPECT_TRUE(ActiveSessionLock::isHeld(kHostId));
    // Both halves are needed. The channel can be null between two attempts, and null also differs
    // from the first relay, so the comparison alone would end the wait too early.
    ASSERT_TRUE(spinUntil([&] {
        return window->connector()->relayChannel() && window->connector()->relayChannel() != firstRelay;
    }, 20s));
    EXPECT_TRUE(waitForAuthentication());
    // The counter is back at 0 after having shown 1/5, so attempts used up by this break are not
    // carried over. The host counts two sessions, the original and the restored one.
    EXPECT_EQ(window->connector()->reconnectAttempt(), 0);
    EXPECT_EQ(host->sessions, 2);
    EXPECT_TRUE(statuses.contains(QString::fromUtf8("Restableciendo la sesión…")));
}

TEST_F(ViewerSessionTest, ReconnectGivesUpAfterFiveAttempts)
{
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication());
    // The refusal is set before the channels close, so the first reconnect already meets it. The
    // opening session was approved, which is what makes this a lost connection and not a failed
    // start.
    host->answer = ScriptedHost::Answer::reject;
    host->closeChannels();
    ASSERT_TRUE(spinUntil([&] { return window->connector()->status() == QString::fromUtf8("Conexión interrumpida"); },
                          20s));
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(statuses.contains(QString::fromUtf8("Reconectando (%1/5)…").arg(n))) << n;
    // Only the fixed opening of the error is compared; the text after it is left open.
    EXPECT_TRUE(window->connector()->error().startsWith(QString::fromUtf8("No se pudo restablecer la conexión. ")));
}

// A host that stops sending altogether (a relay that forwards nothing any more never fails a
// receive) is lost after the silence limit, and the window reconnects; answered keep-alives keep
// a session without a single picture alive well past the limit.
TEST_F(ViewerSessionTest, ASilentHostIsLostWhileAnsweredKeepAlivesKeepAStillSession)
{
    auto options = fastOptions();
    // A keep-alive every 200 ms fits about 15 times into the 3 s silence limit, so one late answer
    // does not end the session. The limit is short enough for the nine seconds below to cover it
    // three times.
    options.session.timings.keepAlive = 200ms;
    options.session.timings.silenceLimit = 3s;
    open(options);
    ASSERT_TRUE(waitForAuthentication());
    const auto firstRelay = window->connector()->relayChannel();
    // This index outlives the single calls and only moves forward through the growing packet list,
    // so a keep-alive is answered once however often the lambda runs.
    std::size_t answered = 0;
    const auto answerKeepAlives = [&] {
        for (; answered < host->controlPackets.size(); ++answered)
            if (host->controlPackets[answered].type == PacketType::keepAlive)
                host->control->send(PacketType::keepAliveReply);
    };
    // Nine seconds with only keep-alive answers: still the same session.
    spinUntil([&] {
        answerKeepAlives();
        return window->connector()->relayChannel() != firstRelay;
    }, 9s);
    EXPECT_EQ(window->connector()->relayChannel(), firstRelay);
    EXPECT_FALSE(statuses.contains(QString::fromUtf8("La conexión se interrumpió. Reconectando…")));

    // Silence: no answers, nothing else.
    ASSERT_TRUE(spinUntil([&] { return statuses.contains(QString::fromUtf8("La conexión se interrumpió. Reconectando…")); },
                          20s));
    ASSERT_TRUE(spinUntil([&] {
        return window->connector()->relayChannel() && window->connector()->relayChannel() != firstRelay;
    }, 20s));
    EXPECT_TRUE(waitForAuthentication());
    EXPECT_EQ(host->sessions, 2);
}

TEST_F(ViewerSessionTest, CerrarVentanaBeforeAnySessionExitsWithCodeZero)
{
    // With the request left unanswered the window is still waiting for approval when it is closed,
    // so the exit must not depend on a session or on the request running out.
    host->answer = ScriptedHost::Answer::ignore;
    open(fastOptions());
    window->findChild<QPushButton *>(QStringLiteral("closeButton"))->click();
    ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }, 2s));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(ViewerSessionTest, TheSendFileButtonFollowsTheHostsCapabilitiesAndUnaskedDestinationsAreIgnored)
{
    open(fastOptions());
    ASSERT_TRUE(waitForAuthentication());
    auto *fileButton = window->findChild<QToolButton *>(QStringLiteral("fileButton"));
    auto *message = window->findChild<QLabel *>(QStringLiteral("transientMessage"));
    ASSERT_TRUE(fileButton && message);

    // Capabilities without a 1 byte; the display count after them marks that they were read.
    host->media->send(PacketType::capabilities, QByteArray(1, '\0'));
    host->media->send(PacketType::displayCount, QByteArray(1, '\2'));
    ASSERT_TRUE(spinUntil([&] { return session()->displayCount() == 2; }, 10s));
    // The button can be clicked even without file support; it then explains itself with a message
    // and opens no dialog.
    fileButton->click();
    EXPECT_EQ(message->text(), QString::fromUtf8("El equipo remoto debe actualizarse a OstrelDesk 0.6.2 para recibir archivos."));
    EXPECT_EQ(window->findChild<RemoteFileManagerDialog *>(), nullptr);

    // The length is given because the list starts with a zero byte: taken as a C string it would
    // be empty. It also shows that capabilities may arrive again in mid-session and change what
    // the button does.
    host->media->send(PacketType::capabilities, QByteArray("\0\1", 2));
    ASSERT_TRUE(spinUntil([&] { return session()->remoteSupportsFiles(); }, 10s));
    fileButton->click();
    auto *dialog = window->findChild<RemoteFileManagerDialog *>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(spinUntil([&] { return host->received(host->mediaPackets, PacketType::directoryRequest); }, 10s));
    dialog->reject();

    // A host that names a folder this viewer never asked for gets the default folder.
    QTemporaryDir profile;
    QTemporaryDir elsewhere;
    // The default folder for received files lies below this variable, so the transfer lands in a
    // temporary directory and not in the real user's downloads.
    qputenv("USERPROFILE", profile.path().toUtf8());
    // The announced size of 3 matches the "abc" sent below, and the number 4242 in front of the
    // chunk and in the final packet ties them to this offer. The folder in the offer is the part
    // that must be ignored.
    const RemoteFileOffer offer{4242, QStringLiteral("intruso.sh"), 3, elsewhere.path()};
    host->media->send(PacketType::fileOfferWithPath, offer.encodeV2());
    runTask(host->media->send(PacketType::fileChunk, encodeTransferId(4242) + QByteArray("abc")).wait(), 10s);
    host->media->send(PacketType::fileComplete, encodeTransferId(4242));
    const QString landed = QDir(profile.path()).filePath(QStringLiteral("Downloads/OstrelDesk/intruso.sh"));
    EXPECT_TRUE(spinUntil([&] { return QFile(landed).size() == 3; }, 10s));
    // Checked only after the file has landed in the default folder; earlier, an empty directory
    // would prove nothing.
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    EXPECT_TRUE(spinUntil([&] { return message->text() == QStringLiteral("Archivo recibido correctamente: intruso.sh"); }, 10s));
    qunsetenv("USERPROFILE");
}

TEST(ActiveSessionLockFiles, OneHolderPerDeviceAndTheFileStays)
{
    QTemporaryDir home;
    // Lock files are placed below this variable, so the test works in its own directory and starts
    // with no file there.
    qputenv("APPDATA", home.path().toUtf8());
    const QString id = QStringLiteral("123456789");
    EXPECT_FALSE(ActiveSessionLock::isHeld(id));
    EXPECT_FALSE(QFile::exists(ActiveSessionLock::lockFile(id))); // asking creates nothing
    EXPECT_EQ(ActiveSessionLock::lockFile(id), home.filePath(QStringLiteral("OstrelDesk/active_sessions/123456789.lock")));

    auto held = ActiveSessionLock::acquire(id);
    ASSERT_TRUE(held);
    EXPECT_TRUE(ActiveSessionLock::isHeld(id));
    // The second attempt returns null at once, although it comes from the same process as the
    // first. The lock is per device, so the other ID below is still free.
    EXPECT_EQ(ActiveSessionLock::acquire(id), nullptr);
    EXPECT_FALSE(ActiveSessionLock::isHeld(QStringLiteral("987654321")));
    ActiveSessionLock::release(held);
    ActiveSessionLock::release(held); // harmless
    EXPECT_FALSE(ActiveSessionLock::isHeld(id));
    // The file outlives the lock, so its existence says nothing about a running session; isHeld()
    // has to judge by the lock itself.
    EXPECT_TRUE(QFile::exists(ActiveSessionLock::lockFile(id)));
    qunsetenv("APPDATA");
}

// Only a length of exactly nine is split into threes. Eight or ten characters come back unchanged
// rather than partly grouped, and a null string gives an empty one.
TEST(DeviceIdDisplay, GroupsNineCharactersAndLeavesOtherTextsAlone)
{
    EXPECT_EQ(formatId(QStringLiteral("123456789")), QStringLiteral("123 456 789"));
    EXPECT_EQ(formatId(QStringLiteral("12345678")), QStringLiteral("12345678"));
    EXPECT_EQ(formatId(QStringLiteral("1234567890")), QStringLiteral("1234567890"));
    EXPECT_EQ(formatId(QString()), QString());
}

} // namespace
} // namespace ostrel::test

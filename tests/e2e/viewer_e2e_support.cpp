#include "x_display_fixtures.h"
#include "viewer_e2e_support.h"

#include "base/base64url.h"

#include "support/coro_test.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <cmath>
#include <stdexcept>
#include <thread>

namespace ostrel::test {

namespace {

using namespace std::chrono_literals;

QProcessEnvironment childEnvironment(const std::string &display, const QString &appData)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("APPDATA"), appData);
    // Dead keys compose through Qt's own compose input context (xkbcommon's table of the
    // locale), whatever input method or locale the machine running the tests has.
    environment.insert(QStringLiteral("QT_IM_MODULE"), QStringLiteral("compose"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    const QString runtime = appData + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return environment;
}


bool near(QRgb pixel, QRgb colour, int tolerance)
{
    return std::abs(qRed(pixel) - qRed(colour)) <= tolerance && std::abs(qGreen(pixel) - qGreen(colour)) <= tolerance &&
           std::abs(qBlue(pixel) - qBlue(colour)) <= tolerance;
}

} // namespace

HostMainWindowDouble::HostMainWindowDouble(RendezvousServerProcess &server, std::string display, QStringList passwords)
    : HostMainWindowDouble(server.port(), std::move(display), std::move(passwords))
{
}

HostMainWindowDouble::HostMainWindowDouble(quint16 port, std::string display, QStringList passwords)
    : m_port(port), m_display(std::move(display)), m_passwords(std::move(passwords))
{
    registerPresence();
}

HostMainWindowDouble::~HostMainWindowDouble()
{
    *m_alive = false;
    if (m_presence)
        m_presence->close();
    for (auto &retired : m_retired)
        retired->close();
    for (auto &host : m_hosts) {
        if (host->state() != QProcess::NotRunning) {
            host->kill();
            host->waitForFinished(3000);
        }
    }
}

void HostMainWindowDouble::registerPresence()
{
    // A lost registration's channel is closed but kept: its listening loop may still be unwinding.
    if (m_presence) {
        m_presence->close();
        m_retired.push_back(std::move(m_presence));
    }
    m_presence = std::make_unique<HostChannel>(m_serverHost, m_port);
    // The handlers are built here, outside any coroutine, and copied into the channel.
    const std::shared_ptr<bool> alive = m_alive;
    std::function<void(const QString &)> onLoss = [this, alive](const QString &) {
        if (*alive)
            m_registered = false;
    };
    std::function<void(const IncomingSession &)> onIncoming = [this, alive](const IncomingSession &incoming) {
        if (*alive)
            serve(incoming);
    };
    runTask(m_presence->connect(std::move(onLoss), std::move(onIncoming), kViewerE2eHostId), 15s);
    m_registered = true;
}

void HostMainWindowDouble::reconnect(quint16 port)
{
    m_port = port;
    for (int attempt = 0; attempt < 20; ++attempt) {
        try {
            registerPresence();
            return;
        } catch (const std::exception &) {
            spinFor(500ms);
        }
    }
    throw std::runtime_error("the host could not register again");
}

QCoro::Task<void> HostMainWindowDouble::serve(IncomingSession incoming)
{
    ++m_incoming;
    const auto alive = m_alive;
    RemoteBroker broker(m_serverHost, m_port);
    co_await broker.respond(answer == Answer::accept, kViewerE2eHostId, incoming.sessionSecret, incoming.sessionId);
    if (!*alive || answer != Answer::accept)
        co_return;
    auto process = std::make_unique<QProcess>();
    const QStringList arguments{QStringLiteral("--host-session"), QStringLiteral("--session=") + incoming.sessionId,
                                QStringLiteral("--session-secret=") + incoming.sessionSecret,
                                QStringLiteral("--host-id=") + kViewerE2eHostId,
                                QStringLiteral("--server-host=") + m_serverHost,
                                QStringLiteral("--server-port=") + QString::number(m_port)};
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (startHost) {
        startHost(*process, arguments);
    } else {
        process->setProcessEnvironment(childEnvironment(m_display, m_appData.path()));
        process->setProgram(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk"));
        process->setArguments(arguments);
        process->start();
        process->waitForStarted(10000);
    }
    const QByteArray json = QJsonDocument(QJsonArray::fromStringList(m_passwords)).toJson(QJsonDocument::Compact);
    process->write(QByteArrayLiteral("OSTRELDESK_PASSWORDS|") + encodeBase64Url(json) + '\n');
    m_hosts.push_back(std::move(process));
}

void HostMainWindowDouble::writeToHost(const QString &line)
{
    if (QProcess *process = host()) {
        process->write(line.toUtf8() + '\n');
        process->waitForBytesWritten(2000);
    }
}

SessionWindowProcess::SessionWindowProcess(quint16 serverPort, const std::string &display, const QString &appData,
                                           const QString &password, bool savedPassword, const QString &target)
{
    start(serverPort, childEnvironment(display, appData), password, savedPassword, target);
}

SessionWindowProcess::SessionWindowProcess(quint16 serverPort, QProcessEnvironment environment, const QString &appData,
                                           const QString &password)
{
    environment.insert(QStringLiteral("APPDATA"), appData);
    start(serverPort, environment, password, false, kViewerE2eHostId);
}

void SessionWindowProcess::start(quint16 serverPort, const QProcessEnvironment &environment, const QString &password,
                                 bool savedPassword, const QString &target)
{
    m_process.setProcessEnvironment(environment);
    m_process.setProgram(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk"));
    m_process.setArguments({QStringLiteral("--session-window"), QStringLiteral("--target=") + target,
                            QStringLiteral("--controller=") + kViewerE2eViewerId,
                            QStringLiteral("--host=127.0.0.1"), QStringLiteral("--port=") + QString::number(serverPort),
                            QStringLiteral("--saved-password=") + (savedPassword ? "true" : "false")});
    m_process.start();
    if (!m_process.waitForStarted(10000))
        throw std::runtime_error("ostreldesk --session-window did not start");
    m_process.write(password.toUtf8() + '\n');
    m_process.waitForBytesWritten(2000);
    m_process.closeWriteChannel();
}

SessionWindowProcess::~SessionWindowProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QStringList SessionWindowProcess::lines()
{
    m_error += m_process.readAllStandardError();
    return QString::fromUtf8(m_error).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool SessionWindowProcess::waitForLine(const QString &line, std::chrono::milliseconds limit)
{
    return spinUntil([&] { return lines().contains(line); }, limit);
}

bool SessionWindowProcess::waitForExit(std::chrono::milliseconds limit)
{
    return spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, limit);
}

QImage grabDisplay(const std::string &display, int monitor)
{
    QImage image;
    runOnDisplayThread(display, [&] {
        auto core = NativeDesktopCore::tryLoad();
        if (!core)
            throw std::runtime_error("the native core did not load");
        auto frame = core->captureRgbaDisplay(std::uint32_t(monitor), 8192);
        if (!frame)
            return;
        image = QImage(reinterpret_cast<const uchar *>(frame->rgba.constData()), frame->width, frame->height,
                       frame->width * 4, QImage::Format_RGBA8888)
                    .copy();
    });
    return image;
}

void inputOnDisplay(const std::string &display, const std::function<void(NativeDesktopCore &core)> &body)
{
    runOnDisplayThread(display, [&] {
        auto core = NativeDesktopCore::tryLoad();
        if (!core)
            throw std::runtime_error("the native core did not load");
        body(*core);
    });
}

void moveOnDisplay(NativeDesktopCore &core, QPoint position, QSize screen)
{
    auto scale = [](int value, int size) { return quint16(std::lround(double(value) * 65535.0 / (size - 1))); };
    core.mouseMoveDisplay(0, scale(position.x(), screen.width()), scale(position.y(), screen.height()));
}

QRect findRemotePicture(const QImage &screen, QSize remoteSize, QRect window)
{
    const QRgb letterbox = qRgb(0x03, 0x08, 0x11);
    if (screen.width() < window.right() || screen.height() < window.bottom())
        return {};
    const int row = window.bottom() - 30;
    int left = -1;
    int right = -1;
    for (int x = window.left(); x <= window.right(); ++x)
        if (!near(screen.pixel(x, row), letterbox, 6)) {
            left = x;
            break;
        }
    for (int x = window.right(); x >= window.left(); --x)
        if (!near(screen.pixel(x, row), letterbox, 6)) {
            right = x;
            break;
        }
    if (left < 0 || right - left < 100)
        return {};
    const int width = right - left + 1;
    const int height = int(std::lround(double(width) * remoteSize.height() / remoteSize.width()));
    return QRect(left, window.bottom() - height + 1, width, height);
}

double psnr(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return 0.0;
    const QImage p = a.convertToFormat(QImage::Format_RGB32);
    const QImage q = b.convertToFormat(QImage::Format_RGB32);
    double squared = 0;
    qint64 samples = 0;
    for (int y = 0; y < p.height(); ++y) {
        const QRgb *r = reinterpret_cast<const QRgb *>(p.constScanLine(y));
        const QRgb *s = reinterpret_cast<const QRgb *>(q.constScanLine(y));
        for (int x = 0; x < p.width(); ++x) {
            const double dr = qRed(r[x]) - qRed(s[x]);
            const double dg = qGreen(r[x]) - qGreen(s[x]);
            const double db = qBlue(r[x]) - qBlue(s[x]);
            squared += dr * dr + dg * dg + db * db;
            samples += 3;
        }
    }
    const double mse = squared / double(samples);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double pictureMatch(const QImage &viewerScreen, const QImage &remote, QImage *scaled, QRect window)
{
    const QRect rect = findRemotePicture(viewerScreen, remote.size(), window);
    if (rect.isEmpty())
        return 0.0;
    const QImage picture =
        viewerScreen.copy(rect).scaled(remote.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled)
        *scaled = picture;
    return psnr(picture, remote);
}

bool showsDirectBadge(const QImage &screen)
{
    const QRect band(kSessionWindowRect.left(), kSessionWindowRect.top(), kSessionWindowRect.width(), 40);
    int hits = 0;
    for (int y = band.top(); y < band.bottom() && y < screen.height(); ++y)
        for (int x = band.left(); x < band.right() && x < screen.width(); ++x)
            if (near(screen.pixel(x, y), qRgb(0x12, 0x3D, 0x2C), 3))
                ++hits;
    return hits > 50;
}

QRect findMarkedDisplayItem(const QImage &screen)
{
    const QRect band(kSessionWindowRect.left(), kSessionWindowRect.top(), kSessionWindowRect.width(), 60);
    QRect found;
    for (int y = band.top(); y < band.bottom() && y < screen.height(); ++y)
        for (int x = band.left(); x < band.right() && x < screen.width(); ++x)
            if (near(screen.pixel(x, y), qRgb(0x1E, 0x3A, 0x4A), 2))
                found = found.united(QRect(x, y, 1, 1));
    return found.width() > 10 ? found : QRect();
}

QPoint findEndButton(const QImage &screen)
{
    const QRect band(kSessionWindowRect.left(), kSessionWindowRect.top(), kSessionWindowRect.width(), 50);
    qint64 sx = 0, sy = 0, n = 0;
    for (int y = band.top(); y < band.bottom() && y < screen.height(); ++y)
        for (int x = band.left(); x < band.right() && x < screen.width(); ++x)
            if (near(screen.pixel(x, y), qRgb(0xFF, 0x5A, 0x6E), 40)) {
                sx += x;
                sy += y;
                ++n;
            }
    return n > 10 ? QPoint(int(sx / n), int(sy / n)) : QPoint();
}

QString screenshotFolder()
{
    const QString folder = QStringLiteral(OSTRELDESK_BIN_DIR "/../screenshots");
    QDir().mkpath(folder);
    return folder;
}

} // namespace ostrel::test

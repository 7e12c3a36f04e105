#include "headless_gnome.h"

#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>

#include <stdexcept>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s; // about 3 s when the machine is idle
const QString kWaylandDisplay = QStringLiteral("wayland-test");

} // namespace

HeadlessGnome::HeadlessGnome(const QStringList &monitors)
{
    if (!m_runtime.isValid())
        throw std::runtime_error("no runtime folder for the headless desktop");
    QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    m_busAddress = addBus();

    QProcess &pipewire = startChild(QStringLiteral("pipewire"), {});
    const QString pipewireSocket = m_runtime.filePath(QStringLiteral("pipewire-0"));
    if (!spinUntil([&] { return QFileInfo::exists(pipewireSocket) || pipewire.state() != QProcess::Running; },
                   kStartLimit) ||
        !QFileInfo::exists(pipewireSocket))
        throw std::runtime_error("PipeWire did not start");
    startChild(QStringLiteral("wireplumber"), {});

    QStringList arguments = {QStringLiteral("--headless"), QStringLiteral("--wayland"),
                             QStringLiteral("--no-x11"), QStringLiteral("--wayland-display"), kWaylandDisplay};
    for (const QString &monitor : monitors)
        arguments << QStringLiteral("--virtual-monitor") << monitor;
    m_compositor = &startChild(QStringLiteral("mutter"), arguments);
    const QString waylandSocket = m_runtime.filePath(kWaylandDisplay);
    if (!waitForName(QStringLiteral("org.gnome.Mutter.RemoteDesktop"), kStartLimit) ||
        !waitForName(QStringLiteral("org.gnome.Mutter.ScreenCast"), kStartLimit) ||
        !spinUntil([&] { return QFileInfo::exists(waylandSocket); }, kStartLimit))
    {
        QFile log(m_runtime.filePath(QStringLiteral("mutter%1.log").arg(m_children.size() - 1)));
        log.open(QIODevice::ReadOnly);
        throw std::runtime_error("mutter did not come up: " + log.readAll().right(2000).toStdString());
    }
}

HeadlessGnome::~HeadlessGnome()
{
    // The compositor first, the bus last: each goes before what it uses.
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
        QProcess &child = **it;
        if (child.state() == QProcess::NotRunning)
            continue;
        child.terminate();
        if (!child.waitForFinished(5000)) {
            child.kill();
            child.waitForFinished(5000);
        }
    }
}

QProcessEnvironment HeadlessGnome::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), kWaylandDisplay);
    environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    // Settings live in memory only (no dconf service on the private bus), and no accessibility
    // bus is started for the clients.
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("none"));
    return environment;
}

QString HeadlessGnome::addBus()
{
    QProcess &bus = startChild(QStringLiteral("dbus-daemon"),
                               {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!spinUntil([&] { return bus.canReadLine() || bus.state() != QProcess::Running; }, kStartLimit) ||
        !bus.canReadLine())
        throw std::runtime_error("a private session bus did not start");
    return QString::fromUtf8(bus.readLine()).trimmed();
}

void HeadlessGnome::killCompositor()
{
    if (m_compositor && m_compositor->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_compositor->processId()), SIGKILL);
        m_compositor->waitForFinished(5000);
    }
}

QProcess &HeadlessGnome::startChild(const QString &program, const QStringList &arguments)
{
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment environment = this->environment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY")); // mutter makes it; the others use none
    if (m_busAddress.isEmpty())
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    child->setProcessEnvironment(environment);
    // The bus prints its address on standard output; the others' output is only read on failure.
    if (program != QStringLiteral("dbus-daemon"))
        child->setStandardOutputFile(QProcess::nullDevice());
    // Kept in a file, not a pipe nobody reads: a chatty child would block once the pipe is full.
    child->setStandardErrorFile(m_runtime.filePath(program + QString::number(m_children.size()) + QStringLiteral(".log")));
    child->start(program, arguments);
    if (!child->waitForStarted(10000))
        throw std::runtime_error("could not start " + program.toStdString());
    m_children.push_back(std::move(child));
    return *m_children.back();
}

bool HeadlessGnome::waitForName(const QString &name, std::chrono::milliseconds limit)
{
    return spinUntil(
        [&] {
            QProcess query;
            query.setProcessEnvironment(environment());
            query.start(QStringLiteral("gdbus"),
                        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                         QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                         QStringLiteral("org.freedesktop.DBus.NameHasOwner"), name});
            query.waitForFinished(5000);
            if (m_compositor && m_compositor->state() != QProcess::Running)
                return true; // gone: the caller's check fails at once
            return query.readAllStandardOutput().contains("true");
        },
        limit) &&
           m_compositor && m_compositor->state() == QProcess::Running;
}

ReportingScript::ReportingScript(const QProcessEnvironment &environment, const QString &script,
                                 const QStringList &arguments)
{
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
        m_partial += m_process.readAllStandardOutput();
        for (qsizetype end; (end = m_partial.indexOf('\n')) >= 0;) {
            m_lines << QString::fromUtf8(m_partial.left(end));
            m_partial.remove(0, end + 1);
        }
    });
    m_process.start(QStringLiteral("/usr/bin/python3"), QStringList{script} + arguments);
    if (!m_process.waitForStarted(10000) || !waitForLine(QStringLiteral("ready"), kStartLimit))
        throw std::runtime_error(script.toStdString() + " did not get ready");
}

ReportingScript::~ReportingScript()
{
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

std::optional<QString> ReportingScript::waitForLine(const std::function<bool(const QString &)> &accept,
                                                    std::chrono::milliseconds limit)
{
    std::optional<QString> found;
    spinUntil(
        [&] {
            for (auto it = m_lines.crbegin(); it != m_lines.crend(); ++it)
                if (accept(*it)) {
                    found = *it;
                    return true;
                }
            return m_process.state() == QProcess::NotRunning;
        },
        limit);
    return found;
}

bool ReportingScript::waitForLine(const QString &line, std::chrono::milliseconds limit)
{
    return waitForLine([&](const QString &candidate) { return candidate == line; }, limit).has_value();
}

GtkTestClient::GtkTestClient(const HeadlessGnome &desktop, int red, int green, int blue, bool moving)
    : ReportingScript(desktop.environment(), QStringLiteral(OSTRELDESK_GTK_TEST_CLIENT),
                      {QString::number(red), QString::number(green), QString::number(blue),
                       moving ? QStringLiteral("moving") : QStringLiteral("still")})
{
}

FakePortal::FakePortal(HeadlessGnome &desktop, bool grant) : FakePortal(desktop, grant, desktop.addBus()) {}

FakePortal::FakePortal(HeadlessGnome &desktop, bool grant, const QString &portalBus)
    : ReportingScript(desktop.environment(), QStringLiteral(OSTRELDESK_FAKE_PORTAL),
                      {grant ? QStringLiteral("accept") : QStringLiteral("decline"), portalBus,
                       desktop.environment().value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))}),
      m_environment(desktop.environment())
{
    m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), portalBus);
}

} // namespace ostrel::test

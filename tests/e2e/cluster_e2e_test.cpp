// A whole session through a cluster of three server nodes behind haproxy (TCP mode) and one
// Redis: the host's side (main window double and host-session process on display A) reaches the
// cluster through a front port that leads to node 1, the session window on display B through one
// that spreads its connections over nodes 2 and 3. Every lane therefore pairs across nodes.
#include "viewer_e2e_support.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"
#include "support/server/loopback_client.h"
#include "support/server/redis_server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("secreto1");
const QSize kDisplayA(1280, 800);
const QSize kDisplayB(1600, 1000);

quint16 freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// haproxy in TCP mode with two front ports: `hostPort` leads to `hostNode`, `viewerPort` spreads
// connections round-robin over `viewerNodes`. Returns once both answer the hello through a node.
class Haproxy {
public:
    Haproxy(quint16 hostNode, std::vector<quint16> viewerNodes, const QString &folder)
    {
        // A front port is free when picked but may be taken before haproxy binds it: pick again.
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt)
            m_ready = start(hostNode, viewerNodes, folder);
    }
    ~Haproxy() { stop(); }

    bool ready() const { return m_ready; }
    quint16 hostPort() const { return m_hostPort; }
    quint16 viewerPort() const { return m_viewerPort; }

private:
    bool start(quint16 hostNode, const std::vector<quint16> &viewerNodes, const QString &folder)
    {
        m_hostPort = freeLoopbackPort();
        m_viewerPort = freeLoopbackPort();
        const std::string config = (folder + QStringLiteral("/haproxy.cfg")).toStdString();
        {
            std::ofstream out(config);
            out << "global\n  maxconn 1024\n"
                << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n"
                << "frontend host\n  bind 127.0.0.1:" << m_hostPort << "\n  default_backend hostside\n"
                << "backend hostside\n  server node1 127.0.0.1:" << hostNode << "\n"
                << "frontend viewer\n  bind 127.0.0.1:" << m_viewerPort << "\n  default_backend viewerside\n"
                << "backend viewerside\n  balance roundrobin\n";
            for (size_t i = 0; i < viewerNodes.size(); ++i)
                out << "  server node" << i + 2 << " 127.0.0.1:" << viewerNodes[i] << "\n";
        }
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            syscall(SYS_close_range, 3U, ~0U, 0U);
            execlp("haproxy", "haproxy", "-f", config.c_str(), "-db", static_cast<char *>(nullptr));
            _exit(127);
        }
        const bool answered = spinUntil(
            [&] {
                int status = 0;
                if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return true;  // ended: typically a front port was taken
                }
                return answers(m_hostPort) && answers(m_viewerPort);
            },
            20s);
        if (answered && m_pid > 0)
            return true;
        stop();
        return false;
    }

    static bool answers(quint16 port)
    {
        try {
            return ask("127.0.0.1", port, "LOOKUP|000000000") == "NOT_FOUND|000000000";
        } catch (const std::exception &) {
            return false;
        }
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    bool m_ready = false;
    quint16 m_hostPort = 0;
    quint16 m_viewerPort = 0;
};

TEST(ClusterEndToEnd, ASessionRunsThroughThreeNodesBehindHaproxy)
{
    RedisServerProcess redis;
    std::vector<std::unique_ptr<RendezvousServerProcess>> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(std::make_unique<RendezvousServerProcess>(std::vector<std::string>{"--redis", redis.url()}));
        ASSERT_TRUE(nodes.back()->waitForLog("cluster: connected to Redis", 20s)) << nodes.back()->stderrText();
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Haproxy proxy(nodes[0]->port(), {nodes[1]->port(), nodes[2]->port()}, folder.path());
    ASSERT_TRUE(proxy.ready());

    XvfbDisplay displayA{kDisplayA.width(), kDisplayA.height()};
    XvfbDisplay displayB{kDisplayB.width(), kDisplayB.height()};
    const std::vector<ColorRect> pattern{{0, 0, 1280, 60, {30, 60, 140}},
                                         {40, 120, 500, 300, {220, 220, 230}},
                                         {600, 120, 600, 300, {250, 200, 40}},
                                         {440, 480, 760, 260, {200, 60, 60}}};
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128}, pattern);
    HostMainWindowDouble mainWindow(proxy.hostPort(), displayA.name(), QStringList{kPassword});
    ASSERT_TRUE(spinUntil([&] { return mainWindow.registered(); }, 20s));

    QTemporaryDir viewerAppData;
    SessionWindowProcess viewer(proxy.viewerPort(), displayB.name(), viewerAppData.path(), kPassword);
    ASSERT_TRUE(viewer.waitForLine(QString::fromUtf8("Conectando canal cifrado…"), 60s))
        << viewer.lines().join('\n').toStdString();
    double best = 0;
    spinUntil(
        [&] {
            best = std::max(best, pictureMatch(grabDisplay(displayB.name()), grabDisplay(displayA.name())));
            return best >= 28.0;
        },
        60s);
    EXPECT_GE(best, 28.0);

    // The host's lanes are on node 1 and the viewer's on nodes 2 and 3: they met across nodes.
    EXPECT_TRUE(nodes[0]->waitForLog("paired with its partner at node", 20s)
                || nodes[1]->waitForLog("paired with its partner at node", 1s)
                || nodes[2]->waitForLog("paired with its partner at node", 1s))
        << nodes[0]->stderrText() << nodes[1]->stderrText() << nodes[2]->stderrText();
    EXPECT_TRUE(nodes[0]->waitForLog("presence " + kViewerE2eHostId.toStdString() + " registered", 1s));
}

} // namespace
} // namespace ostrel::test

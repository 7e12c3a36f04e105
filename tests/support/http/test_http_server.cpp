/*
 * Accepts loopback connections and answers one request on each from a table of canned responses.
 * The listener turns a descriptor into a plain or TLS socket and hands it to serve(), which
 * collects bytes until the head is complete, records the request and writes the response. A held
 * response keeps its tail in per-connection state until release() emits the signal that each
 * connection listens to. Everything runs in slots on one event loop, so nothing is locked.
 */
#include "support/http/test_http_server.h"

#include <QFile>
#include <QSslSocket>

#include <memory>
#include <stdexcept>

namespace ostrel::test {

class TestHttpServer::Listener : public QTcpServer {
public:
    explicit Listener(TestHttpServer &owner) : QTcpServer(&owner), m_owner(owner) {}

protected:
    // Replaces the base behaviour of queueing a QTcpSocket for nextPendingConnection(): the socket
    // goes straight to serve(), so newConnection plays no part here.
    void incomingConnection(qintptr descriptor) override {
        auto *socket = m_owner.m_tls ? new QSslSocket(this) : new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
            // Certificate and key have to be set before startServerEncryption() begins the
            // handshake.
            tls->setLocalCertificate(m_owner.m_certificate);
            tls->setPrivateKey(m_owner.m_key);
            tls->setPeerVerifyMode(QSslSocket::VerifyNone);
            // A client that refuses the certificate just goes away.
            connect(tls, &QSslSocket::sslErrors, tls, [tls] { tls->abort(); });
            tls->startServerEncryption();
        }
        m_owner.serve(socket);
    }

private:
    TestHttpServer &m_owner;
};

namespace {

// Codes not listed get a filler phrase, so 503 gives "HTTP/1.1 503 Status"; clients decide by the
// number.
QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

} // namespace

// Port 0 lets the system pick a free port, which port() then reports, so servers can run side by
// side. If listening fails, the QObject base still deletes the listener as its child.
TestHttpServer::TestHttpServer() : m_listener(new Listener(*this)), m_tls(false) {
    if (!m_listener->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("test HTTP server cannot listen");
}

// The key type is fixed to elliptic curve: a PEM key of another type loads as null and ends in the
// exception below.
TestHttpServer::TestHttpServer(const QString &certificateFile, const QString &keyFile)
    : m_listener(new Listener(*this)), m_tls(true), m_certificate(readFile(certificateFile), QSsl::Pem),
      m_key(readFile(keyFile), QSsl::Ec, QSsl::Pem) {
    if (m_certificate.isNull() || m_key.isNull()) throw std::runtime_error("test certificate or key unreadable");
    if (!m_listener->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("test HTTPS server cannot listen");
}

TestHttpServer::~TestHttpServer() = default;

// A second call for the same path replaces the first response. The lookup compares the whole
// request target, so a query string is part of the path: "/a?x=1" does not match a route for "/a".
void TestHttpServer::route(const QString &path, HttpResponse response) { m_routes.insert(path, std::move(response)); }

quint16 TestHttpServer::port() const { return m_listener->serverPort(); }

QUrl TestHttpServer::url(const QString &path) const {
    return QUrl(QStringLiteral("%1://%2:%3%4")
                    .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"),
                         m_tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"))
                    .arg(port())
                    .arg(path));
}

int TestHttpServer::requestCount(const QString &path) const {
    int count = 0;
    for (const HttpRequest &request : m_requests) count += request.path == path ? 1 : 0;
    return count;
}

void TestHttpServer::release() {
    // Set before the signal because the slots in serve() test it. It stays set, so responses
    // requested later are no longer held back.
    m_released = true;
    emit released();
}

void TestHttpServer::serve(QTcpSocket *socket) {
    // The slots below share this state, which lives as long as the socket's connections do.
    auto buffer = std::make_shared<QByteArray>();
    auto rest = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    // A body whose length the head states goes with the connection left for the client to
    // close; only a body that ends at the close closes it. Closed at once after a long body, the
    // close raced the body's end under Wine's TLS: the client had not yet surfaced its last
    // record when the close came, and the download broke off short (held back or not).
    auto finish = [socket, rest](bool lengthStated) {
        socket->write(*rest);
        rest->clear();
        if (!lengthStated) socket->disconnectFromHost();
    };
    // The rest of a held-back body (its length is always stated).
    connect(this, &TestHttpServer::released, socket, [this, socket, rest, answered] {
        if (!*answered || !m_released || rest->isEmpty()) return;
        socket->write(*rest);
        rest->clear();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, rest, answered, finish] {
        // One request per connection: whatever arrives after the first head is ignored.
        if (*answered) return;
        buffer->append(socket->readAll());
        // The head may come in several pieces; nothing is parsed until the blank line that ends it
        // is there.
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        *answered = true;
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        HttpRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = QString::fromUtf8(first.value(1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Splitting at line feeds leaves a carriage return that trimmed() removes: "Range:
            // bytes=5-" is stored as "range" with "bytes=5-". Of repeated headers the last one
            // wins.
            if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        m_requests.append(request);

        const auto found = m_routes.constFind(request.path);
        const HttpResponse response = found != m_routes.constEnd() ? *found : HttpResponse{404, "not found", {}, {}};
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
        bool statedLength = false;
        for (const auto &[name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
            statedLength = statedLength || name.toLower() == "content-length";
        }
        // A Content-Length given by the route is kept as it is, even if it differs from the body's
        // size.
        if (!statedLength && response.statesLength) {
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            statedLength = true;
        }
        head += "Connection: close\r\n\r\n";
        // With a body of 10 bytes and holdAfter 4, the head and 4 bytes go now and 6 stay in
        // `rest` for the released() slot.
        if (response.holdAfter && !m_released) {
            socket->write(head + response.body.left(*response.holdAfter));
            *rest = response.body.mid(*response.holdAfter);
            return;
        }
        *rest = head + response.body;
        finish(statedLength);
    });
}

} // namespace ostrel::test

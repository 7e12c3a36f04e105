#pragma once
// A loopback HTTP/1.1 server for tests: canned responses per path, every request recorded, over
// plain TCP or TLS. Runs on the test's event loop.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <optional>

namespace ostrel::test {

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Sends this many bytes of the body, then waits for `TestHttpServer::release()`; the rest then
    // goes without closing the connection, so such a response states its length.
    std::optional<qsizetype> holdAfter;
    // Without a stated length the body ends when the connection closes.
    bool statesLength = true;
};

struct HttpRequest {
    QByteArray method;
    QString path;
    QHash<QByteArray, QByteArray> headers; // names in lower case
};

class TestHttpServer : public QObject {
    Q_OBJECT
public:
    // Plain HTTP on 127.0.0.1.
    TestHttpServer();
    // HTTPS on 127.0.0.1 with this certificate and key (PEM files).
    TestHttpServer(const QString &certificateFile, const QString &keyFile);
    ~TestHttpServer() override;

    void route(const QString &path, HttpResponse response);
    // The address of `path`; HTTPS addresses name "localhost", which the certificate covers.
    QUrl url(const QString &path) const;
    quint16 port() const;
    const QList<HttpRequest> &requests() const { return m_requests; }
    int requestCount(const QString &path) const;
    // Lets held responses send the rest of their bodies.
    void release();

signals:
    void released();

private:
    class Listener;
    void serve(QTcpSocket *socket);

    Listener *m_listener;
    bool m_tls;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QString, HttpResponse> m_routes;
    QList<HttpRequest> m_requests;
    bool m_released = false;
};

} // namespace ostrel::test

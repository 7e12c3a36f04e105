/*
 * Turns file-transfer messages into payload bytes and back, and picks the file on disk that a
 * received transfer is written to. Encoders append to one byte array: the first offer format is a
 * packed binary header plus name, the other message bodies are JSON with keys in a fixed order.
 * Decoders return null instead of a half-filled message, checking types and, for offers, ranges
 * before a value is narrowed. A decoded offer already carries a cleaned file name, and
 * createIncomingFile relies on that when it joins the name to a folder. The functions keep no
 * state between calls.
 */
#include "transfer/file_transfer_messages.h"

#include "base/errors.h"
#include "platform/file_services.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

#include <chrono>
#include <cmath>
#include <limits>

namespace ostrel {

namespace {

// Also the offset of the length inside a binary offer, which follows the id directly.
constexpr qsizetype kTransferIdSize = 4;
constexpr qsizetype kOfferHeaderSize = 12; // id, then the signed 64-bit length

// ---- JSON writing in a fixed key order ----------------------------------------------------
// QJsonObject sorts its keys, and the peer's objects list them in a fixed order: write by hand.

void appendJsonString(QByteArray &out, const QString &text) {
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        // Unsigned, because plain char may be signed: a UTF-8 byte such as 0xC3 would then be
        // negative, pass the test below 0x20 and be escaped as a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (byte < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out.append("\\u00");
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0xf]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

// Appends one JSON object to a buffer it refers to but does not own: the opening brace on
// construction, the closing one when end is called. Because the text goes straight into the
// buffer, a caller may append a value of its own between key and the next member. Keys are written
// unescaped, so they must be plain literals; values given to text are escaped.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(QByteArray &out) : m_out(out) { m_out.append('{'); }
    JsonObjectWriter &text(const char *key, const QString &value) {
        this->key(key);
        appendJsonString(m_out, value);
        return *this;
    }
    JsonObjectWriter &integer(const char *key, qint64 value) {
        this->key(key);
        m_out.append(QByteArray::number(value));
        return *this;
    }
    JsonObjectWriter &boolean(const char *key, bool value) {
        this->key(key);
        m_out.append(value ? "true" : "false");
        return *this;
    }
    // Starts a member whose value the caller writes itself.
    JsonObjectWriter &key(const char *key) {
        if (!m_first) m_out.append(',');
        m_first = false;
        m_out.append('"').append(key).append("\":");
        return *this;
    }
    void end() { m_out.append('}'); }

private:
    QByteArray &m_out;
    bool m_first = true;
};

// ---- JSON reading --------------------------------------------------------------------------

// A JSON object from strictly valid UTF-8, or null.
std::optional<QJsonObject> parseObject(QByteArrayView payload) {
    if (!payload.isValidUtf8()) return std::nullopt;
    QJsonParseError error{};
    // The view is copied into an array of its own, so the object returned does not depend on the
    // payload's lifetime. An empty payload fails here as a parse error, and a top-level array
    // fails the isObject test.
    const QJsonDocument document = QJsonDocument::fromJson(payload.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

// A JSON number with an integral value that a 64-bit integer holds exactly.
std::optional<qint64> integerOf(const QJsonValue &value) {
    if (!value.isDouble()) return std::nullopt;
    constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
    // toInteger hands back the default for a number it cannot represent exactly: 5.0 gives 5, 5.5
    // gives the sentinel.
    const qint64 integer = value.toInteger(sentinel);
    if (integer == sentinel) return std::nullopt; // not integral (or exactly the minimum: no id)
    return integer;
}

// A text, or the empty text for a missing or null member; null for anything else.
std::optional<QString> optionalText(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return QString();
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

std::optional<QString> requiredText(const QJsonObject &object, const QString &key) {
    const QJsonValue value = object.value(key);
    // Unlike optionalText, a missing or null member is refused here, since neither is a string. An
    // empty string still passes.
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// Null for a missing id too, as an undefined value is not a number. Zero and negative ids pass;
// decodeV2 narrows the range itself.
std::optional<qint64> requestId(const QJsonObject &object) { return integerOf(object.value(QStringLiteral("id"))); }

// Exactly one ASCII letter, a colon and one separator: a drive root that keeps its name. So does
// "/", the root that hosts without drive letters list first among their drives.
bool isDriveRootName(const QString &name) {
    if (name == u"/") return true;
    if (name.size() != 3) return false;
    const QChar letter = name.at(0);
    const bool asciiLetter = (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
    return asciiLetter && name.at(1) == u':' && (name.at(2) == u'\\' || name.at(2) == u'/');
}

bool isReplacedInFileName(QChar c) {
    switch (c.unicode()) {
    case u'<': case u'>': case u':': case u'"': case u'/': case u'\\': case u'|': case u'?': case u'*':
        return true;
    default:
        return c.unicode() < 0x20;
    }
}

// The nth name to try for a file: the plain name for 1, then a number before the last extension,
// so "report.tar.gz" with 2 becomes "report.tar (2).gz". A dot at index 0 does not start an
// extension: ".profile" becomes ".profile (2)".
QString candidatePath(const QString &folder, const QString &name, int n) {
    if (n == 1) return joinPath(folder, name);
    const qsizetype dot = name.lastIndexOf(u'.');
    const bool split = dot > 0;
    const QString stem = split ? name.left(dot) : name;
    const QString extension = split ? name.mid(dot) : QString();
    return joinPath(folder, stem + QStringLiteral(" (") + QString::number(n) + u')' + extension);
}

} // namespace

quint32 newTransferId() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The remainder is 0 to 2147483646, so the id lies between 1 and 2147483647. It is never 0,
    // which the offer decoders refuse and packetTransferId returns for a payload that is too
    // short.
    return quint32(micros % 2'147'483'647) + 1;
}

// ---- Offers --------------------------------------------------------------------------------

QByteArray RemoteFileOffer::encode() const {
    const QByteArray nameBytes = name.toUtf8();
    // Left uninitialized because the two writes below fill all 12 bytes: id in 0 to 3, length in 4
    // to 11, both big-endian. The name runs to the end of the payload without a size of its own,
    // so "a.txt" makes an offer of 17 bytes. The destination is not part of this format.
    QByteArray out(kOfferHeaderSize, Qt::Uninitialized);
    qToBigEndian<quint32>(id, out.data());
    qToBigEndian<qint64>(length, out.data() + kTransferIdSize);
    out.append(nameBytes);
    return out;
}

QByteArray RemoteFileOffer::encodeV2() const {
    QByteArray out;
    JsonObjectWriter writer(out);
    writer.integer("id", id).text("name", name).integer("length", length);
    if (destination) {
        writer.text("destination", *destination);
    } else {
        // An unset destination is still listed, as null, so the object has the same keys either
        // way. The value goes to out directly, which is the buffer the writer appends to.
        writer.key("destination");
        out.append("null");
    }
    writer.end();
    return out;
}

std::optional<RemoteFileOffer> RemoteFileOffer::decode(QByteArrayView payload) {
    // Equality is refused as well: at least one byte of name must follow the header. This also
    // guarantees the 12 bytes that the fixed-offset reads below need.
    if (payload.size() <= kOfferHeaderSize) return std::nullopt;
    RemoteFileOffer offer;
    offer.id = qFromBigEndian<quint32>(payload.data());
    offer.length = qFromBigEndian<qint64>(payload.data() + kTransferIdSize);
    if (offer.id == 0 || offer.length < 0 || offer.length > kMaximumTransferLength) return std::nullopt;
    // Bytes that are not valid UTF-8 become replacement characters here, whereas decodeV2 refuses
    // the whole payload for them. The cleaned name may be empty although bytes were present, for
    // example after "folder/", hence the test that follows.
    offer.name = safeFileName(QString::fromUtf8(payload.sliced(kOfferHeaderSize)));
    if (offer.name.isEmpty()) return std::nullopt;
    return offer;
}

std::optional<RemoteFileOffer> RemoteFileOffer::decodeV2(QByteArrayView payload) {
    const std::optional<QJsonObject> object = parseObject(payload);
    if (!object) return std::nullopt;
    const std::optional<qint64> id = requestId(*object);
    const std::optional<qint64> length = integerOf(object->value(QStringLiteral("length")));
    const QJsonValue name = object->value(QStringLiteral("name"));
    if (!id || !length || !name.isString()) return std::nullopt;
    // A transfer id is 32 bits on the wire of types 41 to 44; a larger one could never be matched.
    if (*id < 1 || *id > std::numeric_limits<quint32>::max()) return std::nullopt;
    // The lower bound differs from the binary format, where decode accepts a length of 0.
    if (*length < 1 || *length > kMaximumTransferLength) return std::nullopt;
    RemoteFileOffer offer;
    offer.id = quint32(*id);
    offer.length = *length;
    offer.name = safeFileName(name.toString());
    if (offer.name.isEmpty()) return std::nullopt;
    const QJsonValue destination = object->value(QStringLiteral("destination"));
    // A destination that is missing, null, empty or of another type does not spoil the offer: it
    // stays unset, and createIncomingFile falls back to its default folder.
    if (destination.isString() && !destination.toString().isEmpty()) offer.destination = destination.toString();
    return offer;
}

// ---- Transfer ids --------------------------------------------------------------------------

QByteArray encodeTransferId(quint32 id) {
    QByteArray out(kTransferIdSize, Qt::Uninitialized);
    qToBigEndian<quint32>(id, out.data());
    return out;
}

quint32 packetTransferId(QByteArrayView payload) {
    // 0 stands for "no id", which no decoded offer can have. Bytes after the first four are not
    // looked at.
    if (payload.size() < kTransferIdSize) return 0;
    return qFromBigEndian<quint32>(payload.data());
}

// ---- Directory entries ---------------------------------------------------------------------

std::optional<RemoteDirectoryEntry> RemoteDirectoryEntry::fromJson(const QJsonObject &object) {
    const std::optional<QString> name = optionalText(object, QStringLiteral("name"));
    // Null is reserved for a name of the wrong type. A missing name gives an entry with an empty
    // one.
    if (!name) return std::nullopt;
    RemoteDirectoryEntry entry;
    // Drive roots bypass the cleaning because it would erase them: safeFileName keeps what follows
    // the last separator, and in "C:\" or "/" nothing does.
    entry.name = isDriveRootName(*name) ? *name : safeFileName(*name);
    const QJsonValue path = object.value(QStringLiteral("path"));
    // A path of another type reads as empty: only the name decides whether the entry is usable.
    entry.path = path.isString() ? path.toString() : QString();
    // Strictly the JSON value true: a missing member, 1 or "true" all read as a file.
    entry.isDirectory = object.value(QStringLiteral("directory")) == QJsonValue(true);
    const QJsonValue length = object.value(QStringLiteral("length"));
    if (length.isDouble()) {
        const double truncated = std::trunc(length.toDouble());
        // Clamped: a peer's 1e300 must not turn into undefined behaviour.
        constexpr double limit = 9.2e18;
        // The limit lies just under the 64-bit maximum of about 9.22e18, so the cast stays in
        // range on both sides. Fractions were cut before: 12.7 gives 12.
        entry.length = qint64(std::clamp(truncated, -limit, limit));
    }
    return entry;
}

// ---- Requests and responses ----------------------------------------------------------------

QByteArray encodeDirectoryRequest(qint64 id, const QString &path) {
    QByteArray out;
    JsonObjectWriter(out).integer("id", id).text("path", path).end();
    return out;
}

std::optional<DirectoryRequest> decodeDirectoryRequest(QByteArrayView payload) {
    const std::optional<QJsonObject> object = parseObject(payload);
    if (!object) return std::nullopt;
    const std::optional<qint64> id = requestId(*object);
    // A missing or null path is accepted and reads as the empty path; a number or an object
    // refuses the request.
    const std::optional<QString> path = optionalText(*object, QStringLiteral("path"));
    if (!id || !path) return std::nullopt;
    return DirectoryRequest{*id, *path};
}

QByteArray encodeDirectoryResponse(qint64 id, const RemoteDirectoryListing &listing) {
    QByteArray out;
    JsonObjectWriter response(out);
    // This writer stays open while the entries are written to the same buffer. Each entry has a
    // writer of its own, so its first key gets no comma, and the commas between entries are placed
    // by the loop. The array must be closed before response.end, giving
    // {"id":7,"path":"/","entries":[]} for an empty listing.
    response.integer("id", id).text("path", listing.path).key("entries");
    out.append('[');
    bool first = true;
    for (const RemoteDirectoryEntry &entry : listing.entries) {
        if (!first) out.append(',');
        first = false;
        JsonObjectWriter(out)
            .text("name", entry.name)
            .text("path", entry.path)
            .boolean("directory", entry.isDirectory)
            .integer("length", entry.length)
            .end();
    }
    out.append(']');
    response.end();
    return out;
}

std::optional<DirectoryResponse> decodeDirectoryResponse(QByteArrayView payload) {
    const std::optional<QJsonObject> object = parseObject(payload);
    if (!object) return std::nullopt;
    const std::optional<qint64> id = requestId(*object);
    const std::optional<QString> path = optionalText(*object, QStringLiteral("path"));
    const QJsonValue entries = object->value(QStringLiteral("entries"));
    if (!id || !path || !entries.isArray()) return std::nullopt;
    DirectoryResponse response{*id, {*path, {}}};
    const QJsonArray array = entries.toArray();
    response.listing.entries.reserve(std::size_t(array.size()));
    for (const QJsonValue &element : array) {
        // An element that is not an object is skipped, but an object whose name is not a text
        // refuses the whole response.
        if (!element.isObject()) continue;
        std::optional<RemoteDirectoryEntry> entry = RemoteDirectoryEntry::fromJson(element.toObject());
        if (!entry) return std::nullopt;
        response.listing.entries.push_back(std::move(*entry));
    }
    return response;
}

QByteArray encodeCreateDirectoryRequest(qint64 id, const QString &parent, const QString &name) {
    QByteArray out;
    JsonObjectWriter(out).integer("id", id).text("parent", parent).text("name", name).end();
    return out;
}

std::optional<CreateDirectoryRequest> decodeCreateDirectoryRequest(QByteArrayView payload) {
    const std::optional<QJsonObject> object = parseObject(payload);
    if (!object) return std::nullopt;
    const std::optional<qint64> id = requestId(*object);
    // Both texts must be present, though they may be empty: leaving one out is an error here, not
    // a default as for the path of a directory request.
    const std::optional<QString> parent = requiredText(*object, QStringLiteral("parent"));
    const std::optional<QString> name = requiredText(*object, QStringLiteral("name"));
    if (!id || !parent || !name) return std::nullopt;
    return CreateDirectoryRequest{*id, *parent, *name};
}

QByteArray encodeDownloadRequest(qint64 id, const QString &source, const QString &destination) {
    QByteArray out;
    JsonObjectWriter(out).integer("id", id).text("source", source).text("destination", destination).end();
    return out;
}

std::optional<DownloadRequest> decodeDownloadRequest(QByteArrayView payload) {
    const std::optional<QJsonObject> object = parseObject(payload);
    if (!object) return std::nullopt;
    const std::optional<qint64> id = requestId(*object);
    const std::optional<QString> source = requiredText(*object, QStringLiteral("source"));
    const std::optional<QString> destination = requiredText(*object, QStringLiteral("destination"));
    if (!id || !source || !destination) return std::nullopt;
    return DownloadRequest{*id, *source, *destination};
}

// ---- Names and the received file ----------------------------------------------------------

QString safeFileName(const QString &text) {
    QString unified = text;
    // Both separators count on every platform, so only the last component of a peer's path
    // survives: "..\docs\a:b.txt" gives "a_b.txt".
    unified.replace(u'\\', u'/');
    QString name = unified.mid(unified.lastIndexOf(u'/') + 1);
    for (QChar &c : name)
        if (isReplacedInFileName(c)) c = u'_';
    // Trimmed before the comparison, so that " .. " is recognised as the parent folder too.
    // Control characters have become underscores by now, so a leading tab is kept as "_". An empty
    // result means there is no usable name, and the offer decoders refuse it.
    name = name.trimmed();
    if (name == u"." || name == u"..") return {};
    return name;
}

QString createIncomingFile(const RemoteFileOffer &offer) {
    QString folder;
    if (offer.destination && !offer.destination->isEmpty()) {
        folder = *offer.destination;
    } else {
        const QString home = receivingHomeFolder();
        if (home.isEmpty()) throw OstrelError(QStringLiteral("No se encontró la carpeta de usuario."));
        folder = joinPath(joinPath(home, QStringLiteral("Downloads")), QStringLiteral("OstrelDesk"));
    }
    // mkpath creates missing parents as well and succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        throw OstrelError(QStringLiteral("No se pudo crear la carpeta: %1").arg(folder));
    // Exclusive creation: a name that another transfer took between our test and our open is
    // skipped like one that existed before.
    for (int n = 1;; ++n) {
        const QString candidate = candidatePath(folder, offer.name, n);
        QFile file(candidate);
        // The open itself creates the file, which reserves the name. It is closed again on return,
        // so the caller gets the path of an existing, empty file.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return candidate;
        // If the name is taken, the loop goes on to the next number. If nothing is there, the
        // failure has another cause, such as a folder without write permission, and further
        // numbers could fail the same way without end. The link test is needed because exists
        // follows links and reports false for a dangling one, although its name is occupied.
        if (!QFileInfo(candidate).exists() && !QFileInfo(candidate).isSymLink())
            throw OstrelError(QStringLiteral("No se pudo crear el archivo: %1").arg(candidate));
    }
}

} // namespace ostrel

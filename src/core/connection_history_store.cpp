#include "core/connection_history_store.h"

#include "base/errors.h"
#include "core/local_identity.h"
#include "core/native_desktop_core.h"
#include "platform/paths.h"
#include "platform/private_files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>

namespace ostrel {

namespace {

const QString kHistoryFileName = QStringLiteral("history.json");

// A date, an optional time with an optional fraction and an optional zone; without a zone the
// text is local time. Fractions beyond milliseconds are dropped (Qt keeps milliseconds).
std::optional<QDateTime> parseIsoDateTime(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^([+-]?\\d{4,6})-?(\\d{2})-?(\\d{2})"
        "(?:[T ](\\d{2})(?::?(\\d{2})(?::?(\\d{2})(?:[.,](\\d+))?)?)?"
        "\\s?(Z|z|[+-]\\d{2}(?::?\\d{2})?)?)?$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    int milliseconds = 0;
    if (const QString fraction = match.captured(7); !fraction.isEmpty())
        milliseconds = (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), milliseconds);
    if (!time.isValid())
        return std::nullopt;
    const QString zone = match.captured(8);
    QDateTime result;
    if (zone.isEmpty()) {
        result = QDateTime(date, time, Qt::LocalTime);
    } else if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        result = QDateTime(date, time, Qt::UTC);
    } else {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        result = QDateTime(date, time, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60));
    }
    if (!result.isValid())
        return std::nullopt;
    return result.toUTC();
}

// Trimmed, then cut to `limit` UTF-16 code units.
QString shorten(const QString &text, int limit)
{
    const QString trimmed = text.trimmed();
    return trimmed.size() > limit ? trimmed.left(limit) : trimmed;
}

std::optional<ConnectionHistoryStore::StoredConnection> recordFromJson(const QJsonObject &object)
{
    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonValue time = object.value(QLatin1String("last_connected_at"));
    const QJsonValue password = object.value(QLatin1String("protected_password"));
    if (!id.isString() || !isDeviceId(id.toString()) || !time.isString())
        return std::nullopt;
    if (!(password.isUndefined() || password.isNull() || password.isString()))
        return std::nullopt;
    const auto lastConnectedAt = parseIsoDateTime(time.toString());
    if (!lastConnectedAt)
        return std::nullopt;
    ConnectionHistoryStore::StoredConnection record;
    record.id = id.toString();
    record.lastConnectedAt = *lastConnectedAt;
    if (password.isString())
        record.protectedPassword = password.toString();
    const QJsonValue name = object.value(QLatin1String("display_name"));
    const QJsonValue group = object.value(QLatin1String("group"));
    const QJsonValue favorite = object.value(QLatin1String("is_favorite"));
    record.displayName = name.isString() ? name.toString() : QString();
    record.group = group.isString() ? group.toString() : QString();
    record.isFavorite = favorite.isBool() && favorite.toBool();
    return record;
}

// Writes the keys in the documented order: QJsonObject would sort them alphabetically.
QByteArray recordToJson(const ConnectionHistoryStore::StoredConnection &record)
{
    auto quoted = [](const QString &text) {
        QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return json.mid(1, json.size() - 2); // the string literal inside "[…]"
    };
    QByteArray json = "{\"id\":" + quoted(record.id) + ",\"last_connected_at\":" +
                      quoted(ConnectionHistoryStore::formatTimestamp(record.lastConnectedAt));
    if (!record.displayName.isEmpty())
        json += ",\"display_name\":" + quoted(record.displayName);
    if (!record.group.isEmpty())
        json += ",\"group\":" + quoted(record.group);
    if (record.isFavorite)
        json += ",\"is_favorite\":true";
    if (record.protectedPassword)
        json += ",\"protected_password\":" + quoted(*record.protectedPassword);
    return json + '}';
}

} // namespace

QByteArray NativeSecretProtector::protect(const QByteArray &plain)
{
    return m_core.protectSecret(plain);
}

QByteArray NativeSecretProtector::unprotect(const QByteArray &protectedForm)
{
    return m_core.unprotectSecret(protectedForm);
}

ConnectionHistoryStore::ConnectionHistoryStore(QString directory, std::shared_ptr<SecretProtector> protector)
    : m_directory(std::move(directory)), m_protector(std::move(protector))
{
}

QString ConnectionHistoryStore::defaultDirectory()
{
    return storeFolder();
}

QString ConnectionHistoryStore::historyFile() const
{
    return joinPath(m_directory, kHistoryFileName);
}

QString ConnectionHistoryStore::formatTimestamp(const QDateTime &utc)
{
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

void ConnectionHistoryStore::ensureLoaded()
{
    if (!m_records)
        readFile();
}

void ConnectionHistoryStore::readFile()
{
    std::vector<StoredConnection> records;
    QFile file(historyFile());
    if (file.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        const QJsonValue connections = document.isObject() ? document.object().value(QLatin1String("connections"))
                                                           : QJsonValue();
        if (error.error == QJsonParseError::NoError && connections.isArray()) {
            for (const QJsonValue &element : connections.toArray()) {
                if (!element.isObject())
                    continue;
                if (auto record = recordFromJson(element.toObject()))
                    records.push_back(std::move(*record));
            }
        }
    }
    m_records = std::move(records);
    sortRecords();
}

void ConnectionHistoryStore::sortRecords()
{
    std::stable_sort(m_records->begin(), m_records->end(), [](const StoredConnection &a, const StoredConnection &b) {
        if (a.isFavorite != b.isFavorite)
            return a.isFavorite;
        return a.lastConnectedAt > b.lastConnectedAt;
    });
}

void ConnectionHistoryStore::writeFile() const
{
    if (!ensurePrivateFolder(m_directory))
        throw OstrelError(QStringLiteral("Cannot create folder %1").arg(m_directory));
    QByteArray json = "{\"version\":2,\"connections\":[";
    for (std::size_t i = 0; i < m_records->size(); ++i) {
        if (i > 0)
            json += ',';
        json += recordToJson((*m_records)[i]);
    }
    json += "]}";
    // Written to a temporary file and renamed, so that a reader in another process never sees
    // half a file.
    QSaveFile file(historyFile());
    if (!openPrivate(file) || file.write(json) != json.size() || !file.commit())
        throw OstrelError(QStringLiteral("Cannot write %1: %2").arg(historyFile(), file.errorString()));
}

std::vector<ConnectionHistoryEntry> ConnectionHistoryStore::entries() const
{
    std::vector<ConnectionHistoryEntry> result;
    result.reserve(m_records->size());
    for (const StoredConnection &record : *m_records) {
        result.push_back({record.id, record.lastConnectedAt.toLocalTime(), record.protectedPassword.has_value(),
                          record.displayName, record.group, record.isFavorite});
    }
    return result;
}

std::vector<ConnectionHistoryEntry> ConnectionHistoryStore::load()
{
    readFile();
    return entries();
}

std::vector<ConnectionHistoryEntry> ConnectionHistoryStore::remember(const QString &id, const QString &password,
                                                                     bool savePassword)
{
    if (!isDeviceId(id))
        throw ArgumentError(QString::fromUtf8("Debe tener nueve dígitos."));
    ensureLoaded();
    std::optional<QString> protectedPassword;
    if (savePassword) {
        if (!m_protector)
            throw OstrelError(NativeDesktopCore::protectionUnavailableText());
        protectedPassword = QString::fromLatin1(m_protector->protect(password.toUtf8()).toBase64());
    }
    StoredConnection record;
    record.id = id;
    const auto existing = std::find_if(m_records->begin(), m_records->end(),
                                       [&](const StoredConnection &r) { return r.id == id; });
    if (existing != m_records->end()) {
        record.displayName = existing->displayName;
        record.group = existing->group;
        record.isFavorite = existing->isFavorite;
        m_records->erase(existing);
    }
    record.lastConnectedAt = QDateTime::currentDateTimeUtc();
    record.protectedPassword = std::move(protectedPassword);
    m_records->push_back(std::move(record));
    sortRecords();
    writeFile();
    return entries();
}

std::vector<ConnectionHistoryEntry> ConnectionHistoryStore::updateDevice(const QString &displayName,
                                                                         const QString &group, const QString &id,
                                                                         bool isFavorite)
{
    ensureLoaded();
    const auto existing = std::find_if(m_records->begin(), m_records->end(),
                                       [&](const StoredConnection &r) { return r.id == id; });
    if (existing != m_records->end()) {
        existing->displayName = shorten(displayName, kDisplayNameLimit);
        existing->group = shorten(group, kGroupLimit);
        existing->isFavorite = isFavorite;
        sortRecords();
        writeFile();
    }
    return entries();
}

std::vector<ConnectionHistoryEntry> ConnectionHistoryStore::remove(const QString &id)
{
    ensureLoaded();
    std::erase_if(*m_records, [&](const StoredConnection &r) { return r.id == id; });
    writeFile();
    return entries();
}

std::optional<QString> ConnectionHistoryStore::passwordFor(const QString &id)
{
    ensureLoaded();
    const auto existing = std::find_if(m_records->begin(), m_records->end(),
                                       [&](const StoredConnection &r) { return r.id == id; });
    if (existing == m_records->end() || !existing->protectedPassword || !m_protector)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(existing->protectedPassword->toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    try {
        const QByteArray plain = m_protector->unprotect(*decoded);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(plain);
        if (utf8.hasError())
            return std::nullopt;
        return text;
    } catch (const OstrelError &) {
        // Another user's or a damaged protected text: treated like no saved password.
        return std::nullopt;
    }
}

std::vector<ConnectionHistoryEntry> ConnectionHistoryStore::clearSavedPassword(const QString &id)
{
    ensureLoaded();
    const auto existing = std::find_if(m_records->begin(), m_records->end(),
                                       [&](const StoredConnection &r) { return r.id == id; });
    if (existing != m_records->end() && existing->protectedPassword) {
        existing->protectedPassword.reset();
        writeFile();
    }
    return entries();
}

} // namespace ostrel

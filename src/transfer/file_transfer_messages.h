#pragma once
// Payloads of the file-transfer packets (types 40 to 49) and the records built from them, the rule
// that makes a received file name safe, and the choice of the file a received offer is written to.
//
// Decoders take untrusted bytes from the peer: they never throw on bad input but return
// std::nullopt for a payload that the receiver must ignore. Encoders write JSON keys in the order
// the peer expects, with no white space.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel {

// Offers of more than this many bytes are refused on both sides (2 GiB).
inline constexpr qint64 kMaximumTransferLength = qint64(1) << 31;

// Asks the host for its list of drive roots instead of a folder.
inline constexpr QStringView kDriveListMarker = u"__OSTRELDESK_DRIVES__";

// A fresh transfer or request id: (microseconds since the Unix epoch modulo 2,147,483,647) + 1,
// so never 0 and never above 2,147,483,647.
quint32 newTransferId();

struct RemoteFileOffer {
    quint32 id = 0;
    QString name;   // a bare file name, already through safeFileName
    qint64 length = 0;
    std::optional<QString> destination; // folder on the receiving machine

    // First version (type 40): id, length, name; no destination.
    QByteArray encode() const;
    // Second version (type 48): JSON with "id", "name", "length", "destination".
    QByteArray encodeV2() const;

    static std::optional<RemoteFileOffer> decode(QByteArrayView payload);
    static std::optional<RemoteFileOffer> decodeV2(QByteArrayView payload);

    friend bool operator==(const RemoteFileOffer &, const RemoteFileOffer &) = default;
};

struct RemoteDirectoryEntry {
    QString name;
    QString path; // full path on the host
    bool isDirectory = false;
    qint64 length = 0; // 0 for folders

    // The name passes through safeFileName unless it is a drive root ("D:\\", "D:/" or "/").
    // Null only when "name" is neither a text, missing nor null.
    static std::optional<RemoteDirectoryEntry> fromJson(const QJsonObject &object);

    friend bool operator==(const RemoteDirectoryEntry &, const RemoteDirectoryEntry &) = default;
};

struct RemoteDirectoryListing {
    QString path;
    std::vector<RemoteDirectoryEntry> entries;

    friend bool operator==(const RemoteDirectoryListing &, const RemoteDirectoryListing &) = default;
};

// Types 41 to 44 start with the transfer id, 4 bytes big-endian.
QByteArray encodeTransferId(quint32 id);
// 0 for a payload shorter than 4 bytes (no transfer has id 0).
quint32 packetTransferId(QByteArrayView payload);

struct DirectoryRequest {
    qint64 id = 0;
    QString path; // empty: the host's home folder; kDriveListMarker: the drive roots
    friend bool operator==(const DirectoryRequest &, const DirectoryRequest &) = default;
};
struct DirectoryResponse {
    qint64 id = 0;
    RemoteDirectoryListing listing;
    friend bool operator==(const DirectoryResponse &, const DirectoryResponse &) = default;
};
struct CreateDirectoryRequest {
    qint64 id = 0;
    QString parent;
    QString name;
    friend bool operator==(const CreateDirectoryRequest &, const CreateDirectoryRequest &) = default;
};
struct DownloadRequest {
    qint64 id = 0;
    QString source;      // file on the host
    QString destination; // folder on the viewer's machine
    friend bool operator==(const DownloadRequest &, const DownloadRequest &) = default;
};

QByteArray encodeDirectoryRequest(qint64 id, const QString &path);
std::optional<DirectoryRequest> decodeDirectoryRequest(QByteArrayView payload);
QByteArray encodeDirectoryResponse(qint64 id, const RemoteDirectoryListing &listing);
std::optional<DirectoryResponse> decodeDirectoryResponse(QByteArrayView payload);
QByteArray encodeCreateDirectoryRequest(qint64 id, const QString &parent, const QString &name);
std::optional<CreateDirectoryRequest> decodeCreateDirectoryRequest(QByteArrayView payload);
QByteArray encodeDownloadRequest(qint64 id, const QString &source, const QString &destination);
std::optional<DownloadRequest> decodeDownloadRequest(QByteArrayView payload);

// The last piece of `text` after "/" or "\", with the characters that no file name may hold
// replaced by "_" and white space trimmed. Empty when nothing usable is left, including for "."
// and "..", which name folders rather than files.
QString safeFileName(const QString &text);

// Chooses and creates the file that a received offer is written to: the offer's destination
// folder, else Downloads/OstrelDesk in the user's home folder (created with its parents), and in
// it the offer's name or the first free "stem (n).ext". The file is created exclusively and left
// empty, so two transfers of the same name never share a file; the caller opens it for writing
// and deletes it if the transfer does not complete. Fails with a user-facing text when no home
// folder is known or the folder or file cannot be created.
QCoro::Task<QString> incomingFilePath(RemoteFileOffer offer);
// The same, synchronously (it is all file-system work on the calling thread).
QString createIncomingFile(const RemoteFileOffer &offer);

} // namespace ostrel

// File-transfer payload decoders and the received-file rule fed arbitrary bytes. Each target
// (chosen by OD_FUZZ_ENTRY at build time) also checks that whatever decodes encodes to bytes that
// decode again and encode the same, and that a safe name stays inside its folder.
#include "base/errors.h"
#include "transfer/file_transfer_messages.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

#ifndef OD_FUZZ_ENTRY
#error "OD_FUZZ_ENTRY names the decoder this target exercises"
#endif

using namespace ostrel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Decode, encode, decode again, encode again: the two encodings must match.
template <typename Decode, typename Encode>
void requireStableRoundTrip(QByteArrayView bytes, Decode decode, Encode encode) {
    const auto first = decode(bytes);
    if (!first) return;
    const QByteArray once = encode(*first);
    const auto second = decode(once);
    require(second.has_value());
    require(encode(*second) == once);
}

bool isSafeName(const QString &name) {
    if (name == u"." || name == u"..") return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"/\\|?*").contains(c)) return false;
    }
    return name == name.trimmed() && safeFileName(name) == name;
}

[[maybe_unused]] void fuzz_file_offer(QByteArrayView bytes) {
    const auto offer = RemoteFileOffer::decode(bytes);
    if (!offer) return;
    require(offer->id != 0 && offer->length >= 0 && offer->length <= kMaximumTransferLength);
    require(!offer->name.isEmpty() && isSafeName(offer->name) && !offer->destination);
    require(RemoteFileOffer::decode(offer->encode()) == offer);
}

[[maybe_unused]] void fuzz_file_offer_v2(QByteArrayView bytes) {
    const auto offer = RemoteFileOffer::decodeV2(bytes);
    if (!offer) return;
    require(offer->id != 0 && offer->length >= 1 && offer->length <= kMaximumTransferLength);
    require(!offer->name.isEmpty() && isSafeName(offer->name));
    require(!offer->destination || !offer->destination->isEmpty());
    requireStableRoundTrip(bytes, RemoteFileOffer::decodeV2, [](const RemoteFileOffer &o) { return o.encodeV2(); });
}

[[maybe_unused]] void fuzz_directory_request(QByteArrayView bytes) {
    requireStableRoundTrip(bytes, decodeDirectoryRequest,
                           [](const DirectoryRequest &r) { return encodeDirectoryRequest(r.id, r.path); });
}

[[maybe_unused]] void fuzz_directory_response(QByteArrayView bytes) {
    const auto response = decodeDirectoryResponse(bytes);
    if (!response) return;
    for (const RemoteDirectoryEntry &entry : response->listing.entries) {
        const bool driveRoot = entry.name == u"/" || (entry.name.size() == 3 && entry.name.at(1) == u':');
        require(driveRoot || entry.name.isEmpty() || isSafeName(entry.name));
    }
    requireStableRoundTrip(bytes, decodeDirectoryResponse,
                           [](const DirectoryResponse &r) { return encodeDirectoryResponse(r.id, r.listing); });
}

[[maybe_unused]] void fuzz_create_directory_request(QByteArrayView bytes) {
    requireStableRoundTrip(bytes, decodeCreateDirectoryRequest, [](const CreateDirectoryRequest &r) {
        return encodeCreateDirectoryRequest(r.id, r.parent, r.name);
    });
}

[[maybe_unused]] void fuzz_download_request(QByteArrayView bytes) {
    requireStableRoundTrip(bytes, decodeDownloadRequest, [](const DownloadRequest &r) {
        return encodeDownloadRequest(r.id, r.source, r.destination);
    });
}

// A name as a peer sends it: made safe, then given a file of its own inside the folder and
// nowhere else.
[[maybe_unused]] void fuzz_file_name(QByteArrayView bytes) {
    static QTemporaryDir folder;
    require(folder.isValid());
    const QString name = safeFileName(QString::fromUtf8(bytes));
    if (name.isEmpty()) return;
    require(isSafeName(name));
    QString path;
    try {
        path = createIncomingFile(RemoteFileOffer{1, name, 1, folder.path()});
    } catch (const OstrelError &) {
        return; // a name the file system refuses (too long): a clear failure, nothing created
    }
    const QFileInfo created(path);
    require(created.isFile() && created.absolutePath() == QFileInfo(folder.path()).absoluteFilePath());
    require(QFile::remove(path));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    OD_FUZZ_ENTRY(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}

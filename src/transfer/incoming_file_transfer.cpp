#include "transfer/incoming_file_transfer.h"

#include "base/errors.h"

#include <system_error>

namespace ostrel {

// Here rather than beside the codecs: that file has no coroutine, so the fuzz build can compile
// it with UndefinedBehaviorSanitizer.
QCoro::Task<QString> incomingFilePath(RemoteFileOffer offer) {
    co_return createIncomingFile(offer);
}

IncomingFileTransfer::IncomingFileTransfer(RemoteFileOffer offer, QString path)
    : m_offer(std::move(offer)), m_path(std::move(path)) {
    auto file = std::make_unique<QFile>(m_path);
    // Unbuffered: each chunk goes to the file in one write, without a copy into a Qt buffer.
    // Truncated only when it has content: the file is normally new and empty, and truncating an
    // empty file makes ext4 write the whole file back inside close() (its guard for replaced
    // files). (WriteOnly would imply truncation.)
    if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered) || (file->size() > 0 && !file->resize(0))) {
        file->close();
        m_discarded = true; // not ours to delete: it is left as it was
        throw OstrelError(QStringLiteral("No se pudo abrir el archivo: %1").arg(m_path));
    }
    try {
        m_writer = std::make_unique<FileChunkWriter>(std::move(file));
    } catch (const std::system_error &) {
        // No thread for its writer (the process is at its limit): refused like a file that
        // cannot be opened, and the offer with it, rather than ending the session.
        m_discarded = true;
        throw OstrelError(QStringLiteral("No se pudo abrir el archivo: %1").arg(m_path));
    }
}

IncomingFileTransfer::~IncomingFileTransfer() {
    if (!m_kept) discard();
}

bool IncomingFileTransfer::add(QByteArray chunk, qsizetype offset) {
    const qsizetype size = chunk.size() - offset;
    if (m_discarded || size < 0 || size > m_offer.length - m_received) return false;
    if (!m_writer->write(std::move(chunk), offset)) return false;
    m_received += size;
    return true;
}

QCoro::Task<bool> IncomingFileTransfer::close() {
    if (m_discarded) co_return false;
    const bool written = co_await m_writer->finish();
    const bool whole = written && !m_discarded && m_received == m_offer.length;
    m_kept = whole;
    co_return whole;
}

void IncomingFileTransfer::discard() {
    if (m_discarded || m_kept) return;
    m_discarded = true;
    m_kept = false;
    m_writer->abandon();
    QFile::remove(m_path);
}

} // namespace ostrel

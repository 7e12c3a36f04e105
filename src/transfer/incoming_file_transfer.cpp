#include "transfer/incoming_file_transfer.h"

#include "base/errors.h"

namespace ostrel {

// Here rather than beside the codecs: that file has no coroutine, so the fuzz build can compile
// it with UndefinedBehaviorSanitizer.
QCoro::Task<QString> incomingFilePath(RemoteFileOffer offer) {
    co_return createIncomingFile(offer);
}

IncomingFileTransfer::IncomingFileTransfer(RemoteFileOffer offer, QString path)
    : m_offer(std::move(offer)), m_path(std::move(path)), m_file(m_path) {
    // Unbuffered: each chunk goes to the file in one write, without a copy into a Qt buffer.
    // Truncated only when it has content: the file is normally new and empty, and truncating an
    // empty file makes ext4 write the whole file back inside close() (its guard for replaced
    // files), which stalls the event thread about a quarter of a second per GiB. (WriteOnly
    // would imply truncation.)
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || (m_file.size() > 0 && !m_file.resize(0))) {
        m_file.close();
        m_discarded = true; // not ours to delete: it is left as it was
        throw OstrelError(QStringLiteral("No se pudo abrir el archivo: %1").arg(m_path));
    }
}

IncomingFileTransfer::~IncomingFileTransfer() {
    if (!m_kept && !m_discarded) discard();
}

bool IncomingFileTransfer::add(QByteArrayView chunk) {
    if (m_writeFailed || !m_file.isOpen() || chunk.size() > m_offer.length - m_received) return false;
    if (m_file.write(chunk.data(), chunk.size()) != chunk.size()) {
        m_writeFailed = true;
        return false;
    }
    m_received += chunk.size();
    return true;
}

bool IncomingFileTransfer::close() {
    if (!m_file.isOpen()) return m_kept;
    const bool flushed = m_file.flush();
    m_file.close();
    const bool whole = flushed && !m_writeFailed && m_file.error() == QFileDevice::NoError &&
                       m_received == m_offer.length;
    m_kept = whole;
    return whole;
}

void IncomingFileTransfer::discard() {
    m_file.close();
    m_kept = false;
    m_discarded = true;
    QFile::remove(m_path);
}

} // namespace ostrel

/*
 * Pins down the wire formats of the file-transfer messages and the rules for choosing where a
 * received file lands. Offers have two encodings, a binary one and a JSON one that can also carry
 * a destination; both decode to the same RemoteFileOffer, and a payload that breaks a rule gives
 * nullopt. Directory, folder-creation and download messages are compared with literal JSON and by
 * round trip. The last group creates real files in a scratch folder; since the home folder comes
 * from environment variables, its fixture redirects them before a test and restores them
 * afterwards.
 */
#include "transfer/file_transfer_messages.h"

#include "base/errors.h"
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace ostrel {
namespace {

// Builds the binary offer by hand, so encode() is compared with bytes it did not produce and the
// decoder can be fed values such as a negative length. Layout: id in bytes 0-3, length in bytes
// 4-11, both big-endian, then the name up to the end of the payload. The two writes fill the whole
// 12-byte header, so the uninitialized buffer never shows.
QByteArray firstVersionOffer(quint32 id, qint64 length, const QByteArray &name) {
    QByteArray out(12, Qt::Uninitialized);
    qToBigEndian<quint32>(id, out.data());
    qToBigEndian<qint64>(length, out.data() + 4);
    return out + name;
}

// Both slash kinds separate pieces, and only the text after the last one counts. It is trimmed and
// each forbidden or control character becomes one underscore. The folder names are tested after
// cutting and trimming, which is why "dir/.." and " .. " also end up empty. An empty result means
// there is no usable name, and the offer decoders then refuse the offer.
TEST(FileTransferMessagesTest, SafeFileNameKeepsTheLastPieceAndReplacesWhatNoNameMayHold) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("D:\\Users\\ana\\informe:final?.pdf"), QStringLiteral("informe_final_.pdf")},
        {QStringLiteral("carpeta/"), QString()},
        {QStringLiteral("  notas.txt  "), QStringLiteral("notas.txt")},
        {QStringLiteral("a<b>c\"d|e*f"), QStringLiteral("a_b_c_d_e_f")},
        {QStringLiteral("tab\there\x01"), QStringLiteral("tab_here_")},
        {QStringLiteral("..\\x.txt"), QStringLiteral("x.txt")},
        {QStringLiteral("résumé ñ.pdf"), QStringLiteral("résumé ñ.pdf")},
        // Folder names, not file names.
        {QStringLiteral("."), QString()},
        {QStringLiteral(".."), QString()},
        {QStringLiteral("dir/.."), QString()},
        {QStringLiteral(" .. "), QString()},
        {QStringLiteral("..."), QStringLiteral("...")},
        {QStringLiteral(".bashrc"), QStringLiteral(".bashrc")},
    };
    for (const auto &[input, expected] : cases) EXPECT_EQ(safeFileName(input), expected) << input.toStdString();
}

TEST(FileTransferMessagesTest, FirstVersionOffers) {
    const RemoteFileOffer offer{77, QStringLiteral("año.txt"), 5, std::nullopt};
    EXPECT_EQ(RemoteFileOffer::decode(offer.encode()), offer);
    // The name travels as UTF-8 without a length of its own: "año.txt" takes 8 bytes because ñ
    // needs two, so the payload is 20 bytes long.
    EXPECT_EQ(offer.encode(), firstVersionOffer(77, 5, "a\xc3\xb1o.txt"));

    struct Case {
        QByteArray payload;
        std::optional<RemoteFileOffer> expected;
    };
    const qint64 twoGiB = kMaximumTransferLength;
    // The binary decoder accepts lengths from 0 up to and including the maximum, and turns a
    // malformed UTF-8 byte into U+FFFD. The JSON decoder is stricter on both points: it refuses a
    // zero length and invalid UTF-8.
    const Case cases[] = {
        {firstVersionOffer(1, 0, "vacio.txt"), RemoteFileOffer{1, QStringLiteral("vacio.txt"), 0, std::nullopt}},
        {firstVersionOffer(2, twoGiB, "big"), RemoteFileOffer{2, QStringLiteral("big"), twoGiB, std::nullopt}},
        {firstVersionOffer(3, 9, "..\\x.txt"), RemoteFileOffer{3, QStringLiteral("x.txt"), 9, std::nullopt}},
        {firstVersionOffer(4, 9, "bad\xff"), RemoteFileOffer{4, QStringLiteral("bad\uFFFD"), 9, std::nullopt}},
        {firstVersionOffer(5, 9, ""), std::nullopt}, // exactly 12 bytes
        {firstVersionOffer(0, 9, "x"), std::nullopt},
        {firstVersionOffer(5, -1, "x"), std::nullopt},
        {firstVersionOffer(5, twoGiB + 1, "x"), std::nullopt},
        {firstVersionOffer(5, 9, "carpeta/"), std::nullopt},
        {firstVersionOffer(5, 9, ".."), std::nullopt},
        {firstVersionOffer(5, 9, "  "), std::nullopt},
        {QByteArray("short"), std::nullopt},
    };
    // Printed as hex because the header contains zero bytes, which would cut a plain C string
    // short.
    for (const Case &c : cases) EXPECT_EQ(RemoteFileOffer::decode(c.payload), c.expected) << c.payload.toHex().data();
}

TEST(FileTransferMessagesTest, SecondVersionOffers) {
    const RemoteFileOffer offer{9, QStringLiteral("informe final.pdf"), 10, QStringLiteral("/home/ana/\"Mis\" cosas")};
    // Compared as text because the key order is part of the format. A QJsonObject would sort the
    // keys and put "destination" first.
    EXPECT_EQ(offer.encodeV2(),
              QByteArray(R"({"id":9,"name":"informe final.pdf","length":10,"destination":"/home/ana/\"Mis\" cosas"})"));
    EXPECT_EQ(RemoteFileOffer::decodeV2(offer.encodeV2()), offer);

    struct Case {
        QByteArray payload;
        std::optional<RemoteFileOffer> expected;
    };
    const auto offerOf = [](quint32 id, const char *name, qint64 length, std::optional<QString> destination) {
        return std::optional(RemoteFileOffer{id, QString::fromUtf8(name), length, std::move(destination)});
    };
    // A destination of the wrong type, or an empty one, counts as absent and does not spoil the
    // offer; a bad id, name or length does. Ids run from 1 to 4294967295 and must be whole
    // numbers, not strings. Lengths run from 1 to 2147483648, so 2147483649 is refused. The name
    // passes through the same last-piece rule as in the binary form: C:\x\b.bin becomes b.bin.
    const Case cases[] = {
        {R"({"id":1,"name":"a.txt","length":3,"destination":5})", offerOf(1, "a.txt", 3, std::nullopt)},
        {R"({"id":1,"name":"a.txt","length":3,"destination":""})", offerOf(1, "a.txt", 3, std::nullopt)},
        {R"({"id":1,"name":"a.txt","length":3})", offerOf(1, "a.txt", 3, std::nullopt)},
        {R"({"length":2147483648,"name":"C:\\x\\b.bin","id":4294967295,"destination":"/d"})",
         offerOf(4294967295u, "b.bin", 2147483648LL, QStringLiteral("/d"))},
        {R"({"id":1,"name":"a.txt","length":0})", std::nullopt},
        {R"({"id":1,"name":"a.txt","length":2147483649})", std::nullopt},
        {R"({"id":0,"name":"a.txt","length":3})", std::nullopt},
        {R"({"id":4294967296,"name":"a.txt","length":3})", std::nullopt},
        {R"({"id":1.5,"name":"a.txt","length":3})", std::nullopt},
        {R"({"id":"1","name":"a.txt","length":3})", std::nullopt},
        {R"({"id":1,"name":7,"length":3})", std::nullopt},
        {R"({"id":1,"name":"..","length":3})", std::nullopt},
        {R"({"id":1,"name":"dir/","length":3})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"{\"id\":1,\"name\":\"a\xff\",\"length\":3}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(RemoteFileOffer::decodeV2(c.payload), c.expected) << c.payload.data();
}

TEST(FileTransferMessagesTest, TransferIds) {
    EXPECT_EQ(encodeTransferId(0x01020304), QByteArray("\x01\x02\x03\x04"));
    // Bytes after the first four are ignored, so the id can be read from a packet that carries
    // more data behind it.
    EXPECT_EQ(packetTransferId(QByteArray("\xff\xff\xff\xfe" "tail")), 0xfffffffeu);
    // A payload too short for an id yields 0, a value both offer decoders refuse as an id, so it
    // cannot match a decoded offer.
    EXPECT_EQ(packetTransferId(QByteArray("\x01\x02\x03")), 0u);
    EXPECT_EQ(packetTransferId({}), 0u);
    for (int i = 0; i < 100; ++i) {
        const quint32 id = newTransferId();
        EXPECT_GE(id, 1u);
        // The upper bound is 2^31 - 1, so a new id also fits a signed 32-bit integer, although
        // decoders accept the full unsigned range.
        EXPECT_LE(id, 2147483647u);
    }
}

TEST(FileTransferMessagesTest, RequestsRoundTripInTheWireKeyOrder) {
    EXPECT_EQ(encodeDirectoryRequest(5, QStringLiteral("__OSTRELDESK_DRIVES__")),
              QByteArray(R"({"id":5,"path":"__OSTRELDESK_DRIVES__"})"));
    // The expected value stands in parentheses because the preprocessor would otherwise split the
    // macro arguments at the commas inside the braces.
    EXPECT_EQ(decodeDirectoryRequest(encodeDirectoryRequest(5, QStringLiteral("/tmp/ñ"))),
              (DirectoryRequest{5, QStringLiteral("/tmp/ñ")}));
    // "parent" comes before "name" here, which alphabetical sorting would reverse.
    EXPECT_EQ(encodeCreateDirectoryRequest(6, QStringLiteral("/p"), QStringLiteral("n")),
              QByteArray(R"({"id":6,"parent":"/p","name":"n"})"));
    EXPECT_EQ(decodeCreateDirectoryRequest(encodeCreateDirectoryRequest(6, QStringLiteral("/p"), QStringLiteral("n"))),
              (CreateDirectoryRequest{6, QStringLiteral("/p"), QStringLiteral("n")}));
    EXPECT_EQ(encodeDownloadRequest(7, QStringLiteral("/s\n"), QStringLiteral("/d")),
              QByteArray(R"({"id":7,"source":"/s\n","destination":"/d"})"));
    EXPECT_EQ(decodeDownloadRequest(encodeDownloadRequest(7, QStringLiteral("/s\x01"), QStringLiteral("/d"))),
              (DownloadRequest{7, QStringLiteral("/s\x01"), QStringLiteral("/d")}));

    // A missing or null path means an empty path, while a path of another type refuses the
    // request. The id has no such default.
    const std::pair<QByteArray, std::optional<DirectoryRequest>> directory[] = {
        {R"({"id":1})", DirectoryRequest{1, {}}},
        {R"({"id":1,"path":null})", DirectoryRequest{1, {}}},
        {R"({"id":1,"path":3})", std::nullopt},
        {R"({"id":"1","path":""})", std::nullopt},
        {R"({"path":""})", std::nullopt},
        {"{\"id\":1,\"path\":\"\xc0\xaf\"}", std::nullopt}, // overlong encoding of "/"
        {R"("id")", std::nullopt},
    };
    for (const auto &[payload, expected] : directory) EXPECT_EQ(decodeDirectoryRequest(payload), expected) << payload.data();

    EXPECT_EQ(decodeCreateDirectoryRequest(R"({"id":1,"parent":"/p"})"), std::nullopt);
    // Unlike the directory path, a null parent is refused.
    EXPECT_EQ(decodeCreateDirectoryRequest(R"({"id":1,"parent":null,"name":"n"})"), std::nullopt);
    EXPECT_EQ(decodeDownloadRequest(R"({"id":1,"source":"/s"})"), std::nullopt);
    EXPECT_EQ(decodeDownloadRequest(R"({"id":1,"source":"/s","destination":2})"), std::nullopt);
}

TEST(FileTransferMessagesTest, DirectoryResponses) {
    // The second length exceeds 2147483647, so it survives the round trip only if it is kept in 64
    // bits.
    const RemoteDirectoryListing listing{
        QStringLiteral("/home/ana"),
        {{QStringLiteral("Documentos"), QStringLiteral("/home/ana/Documentos"), true, 0},
         {QStringLiteral("año.txt"), QStringLiteral("/home/ana/año.txt"), false, 3000000000LL}}};
    const QByteArray encoded = encodeDirectoryResponse(12, listing);
    EXPECT_TRUE(encoded.startsWith(R"({"id":12,"path":"/home/ana","entries":[{"name":"Documentos","path":)"))
        << encoded.data();
    EXPECT_EQ(decodeDirectoryResponse(encoded), (DirectoryResponse{12, listing}));

    // Wraps the given JSON in a response that has no "path" key, so these cases also show that the
    // key may be missing. The result is nullopt only if the whole response was refused.
    const auto entries = [](const char *json) -> std::optional<std::vector<RemoteDirectoryEntry>> {
        const auto response = decodeDirectoryResponse(QByteArray(R"({"id":1,"entries":)") + json + "}");
        if (!response) return std::nullopt;
        return response->listing.entries;
    };
    using E = RemoteDirectoryEntry;
    // A drive root keeps its name; the last-piece rule would leave nothing after the backslash.
    // The same exception holds for "/" below.
    EXPECT_EQ(entries(R"([{"name":"D:\\","path":"D:\\","directory":true}])"),
              (std::vector<E>{{QStringLiteral("D:\\"), QStringLiteral("D:\\"), true, 0}}));
    EXPECT_EQ(entries(R"([{"name":"/","path":"/","directory":true}])"),
              (std::vector<E>{{QStringLiteral("/"), QStringLiteral("/"), true, 0}}));
    // Fractions are cut off, not rounded: 12.7 gives 12.
    EXPECT_EQ(entries(R"([{"name":"a/b","length":12.7}])"), (std::vector<E>{{QStringLiteral("b"), {}, false, 12}}));
    EXPECT_EQ(entries(R"([{"name":"x","directory":"true","length":null}])"),
              (std::vector<E>{{QStringLiteral("x"), {}, false, 0}}));
    // The root exception is narrow: "D:\x" is cut to "x", and the colon in "DD:x" is replaced.
    EXPECT_EQ(entries(R"([{"name":"D:\\x"},{"name":"DD:x"}])"),
              (std::vector<E>{{QStringLiteral("x"), {}, false, 0}, {QStringLiteral("DD_x"), {}, false, 0}}));
    // The value is clamped to just below the qint64 maximum, since converting an out-of-range
    // double to an integer is undefined in C++.
    EXPECT_EQ(entries(R"([{"name":"huge","length":1e300}])")->at(0).length, qint64(9.2e18));
    // Non-objects are skipped; an object whose name is not a text spoils the whole response.
    EXPECT_EQ(entries(R"([1,"x",{"name":"k"},null])"), (std::vector<E>{{QStringLiteral("k"), {}, false, 0}}));
    EXPECT_EQ(entries(R"([{"name":"k"},{"name":5}])"), std::nullopt);
    EXPECT_EQ(entries(R"({"name":"k"})"), std::nullopt);
    EXPECT_EQ(decodeDirectoryResponse(R"({"id":1,"path":"/p"})"), std::nullopt);
    EXPECT_EQ(decodeDirectoryResponse(R"({"id":1,"path":2,"entries":[]})"), std::nullopt);
}

// The received-file rule, with the home variables of the test and a scratch folder.
class IncomingFilePathTest : public ::testing::Test {
protected:
    // The variables are saved before the assertion because a failed ASSERT leaves SetUp early and
    // TearDown still runs. Without the saved values it would unset them for the rest of the
    // process.
    void SetUp() override {
        for (const char *name : {"USERPROFILE", "HOME"}) {
            // An unset variable gets no entry, which lets TearDown tell it from one that was set
            // but empty.
            if (qEnvironmentVariableIsSet(name)) m_saved[name] = qgetenv(name);
        }
        ASSERT_TRUE(m_scratch.isValid());
        qputenv("USERPROFILE", m_scratch.path().toUtf8());
    }
    void TearDown() override {
        for (const char *name : {"USERPROFILE", "HOME"}) {
            if (const auto found = m_saved.find(name); found != m_saved.end())
                qputenv(name, found->second);
            else
                qunsetenv(name);
        }
    }
    QString downloads() const { return m_scratch.path() + QStringLiteral("/Downloads/OstrelDesk"); }
    static void touch(const QString &path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    static RemoteFileOffer offerNamed(const QString &name) { return {1, name, 1, std::nullopt}; }

    QTemporaryDir m_scratch;
    std::map<std::string, QByteArray> m_saved;
};

TEST_F(IncomingFilePathTest, TakesTheFirstFreeNumberedName) {
    ASSERT_TRUE(QDir().mkpath(downloads()));
    touch(downloads() + QStringLiteral("/informe.pdf"));
    touch(downloads() + QStringLiteral("/informe (2).pdf"));
    touch(downloads() + QStringLiteral("/.bashrc"));
    touch(downloads() + QStringLiteral("/LEEME"));
    EXPECT_EQ(test::runTask(incomingFilePath(offerNamed(QStringLiteral("informe.pdf")))),
              downloads() + QStringLiteral("/informe (3).pdf"));
    // A leading dot does not start an extension, so the number goes after the whole name, as it
    // does for a name without any dot.
    EXPECT_EQ(createIncomingFile(offerNamed(QStringLiteral(".bashrc"))), downloads() + QStringLiteral("/.bashrc (2)"));
    EXPECT_EQ(createIncomingFile(offerNamed(QStringLiteral("LEEME"))), downloads() + QStringLiteral("/LEEME (2)"));
    EXPECT_EQ(createIncomingFile(offerNamed(QStringLiteral("nuevo.tar.gz"))), downloads() + QStringLiteral("/nuevo.tar.gz"));
}

TEST_F(IncomingFilePathTest, TheChosenFileIsCreatedSoTheSameNameTwiceGetsTwoFiles) {
    const QString first = createIncomingFile(offerNamed(QStringLiteral("foto.jpg")));
    const QString second = createIncomingFile(offerNamed(QStringLiteral("foto.jpg")));
    EXPECT_EQ(first, downloads() + QStringLiteral("/foto.jpg"));
    EXPECT_EQ(second, downloads() + QStringLiteral("/foto (2).jpg"));
    EXPECT_TRUE(QFileInfo::exists(first));
    EXPECT_TRUE(QFileInfo::exists(second));
    // A dangling link occupies its name too: following it would write somewhere else.
    ASSERT_TRUE(QFile::link(m_scratch.path() + QStringLiteral("/nowhere"), downloads() + QStringLiteral("/enlace")));
    // QFileInfo::exists() reports false for a dangling link, so that check alone would take the
    // name for free.
    EXPECT_EQ(createIncomingFile(offerNamed(QStringLiteral("enlace"))), downloads() + QStringLiteral("/enlace (2)"));
}

TEST_F(IncomingFilePathTest, DestinationFolderIsCreatedAndUsed) {
    const QString destination = m_scratch.path() + QStringLiteral("/a/b/c");
    EXPECT_EQ(createIncomingFile({1, QStringLiteral("x.bin"), 1, destination}), destination + QStringLiteral("/x.bin"));
    EXPECT_FALSE(QFileInfo::exists(downloads()));
}

TEST_F(IncomingFilePathTest, HomeFolderRuleAndFailures) {
    // An empty USERPROFILE still counts as set: the lookup fails and does not fall back to HOME,
    // although HOME is usable here. Only removing the variable, further down, brings HOME into
    // play.
    qputenv("USERPROFILE", "");
    qputenv("HOME", m_scratch.path().toUtf8());
    // Turns the exception into its message, with a fixed text for success so that an unexpected
    // success shows up as a readable mismatch.
    const auto failureOf = [](const RemoteFileOffer &offer) -> QString {
        try {
            createIncomingFile(offer);
        } catch (const OstrelError &error) {
            return error.message();
        }
        return QStringLiteral("no failure");
    };
    EXPECT_EQ(failureOf(offerNamed(QStringLiteral("a"))), QStringLiteral("No se encontró la carpeta de usuario."));

    qunsetenv("USERPROFILE");
    EXPECT_EQ(createIncomingFile(offerNamed(QStringLiteral("a"))), downloads() + QStringLiteral("/a"));
    qunsetenv("HOME");
    EXPECT_EQ(failureOf(offerNamed(QStringLiteral("a"))), QStringLiteral("No se encontró la carpeta de usuario."));

    // A destination that cannot be a folder (a file is in the way).
    touch(m_scratch.path() + QStringLiteral("/plain"));
    EXPECT_TRUE(failureOf({1, QStringLiteral("a"), 1, m_scratch.path() + QStringLiteral("/plain/sub")})
                    .startsWith(QStringLiteral("No se pudo crear la carpeta: ")));
}

} // namespace
} // namespace ostrel

// The operating-system seam as Windows gives it: private files as a user-only protected DACL,
// drive roots, the key meaning from the layout, the frame theme from the user's setting and the
// keep-alive and direct writes on a connected socket; the program file's own resources.
#include "app/windows_frame.h"
#include "platform/file_services.h"
#include "platform/keyboard_layout.h"
#include "platform/private_files.h"
#include "platform/socket_options.h"
#include "platform/socket_write.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

std::vector<unsigned char> currentUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
    const auto *bytes = static_cast<const unsigned char *>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

// What the DACL of `path` says: protected from inheritance, and the SIDs of its entries.
struct Dacl {
    bool read = false;
    bool isProtected = false;
    std::vector<std::vector<unsigned char>> sids;
};

Dacl daclOf(const QString &path) {
    Dacl result;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const QString native = QDir::toNativeSeparators(path);
    if (GetNamedSecurityInfoW(reinterpret_cast<const wchar_t *>(native.utf16()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
        return result;
    result.read = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        const PSID sid = &allowed->SidStart;
        const auto *bytes = static_cast<const unsigned char *>(sid);
        result.sids.emplace_back(bytes, bytes + GetLengthSid(sid));
    }
    LocalFree(descriptor);
    return result;
}

// Wine keeps no DACL of its own on a file (it answers with one made from the Unix modes), so
// there only the calls' success can be seen; the DACL itself is checked on Windows.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void expectUserOnly(const QString &path) {
    ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    if (underWine()) return;
    const Dacl dacl = daclOf(path);
    ASSERT_TRUE(dacl.read) << path.toStdString();
    EXPECT_TRUE(dacl.isProtected) << path.toStdString();
    ASSERT_EQ(dacl.sids.size(), 1u) << path.toStdString();
    EXPECT_EQ(dacl.sids.front(), currentUserSid()) << path.toStdString();
}

TEST(WindowsPrivateFiles, FoldersAndFilesNameTheUserAloneWithNothingInherited) {
    QTemporaryDir root;
    const QString store = root.filePath("Roaming/OstrelDesk");
    ASSERT_TRUE(ensurePrivateFolder(store));
    expectUserOnly(store);

    QSaveFile saved(store + "/access.json");
    ASSERT_TRUE(openPrivate(saved));
    saved.write("{}");
    ASSERT_TRUE(saved.commit());
    expectUserOnly(store + "/access.json");

    QFile log(store + "/ostreldesk.log");
    ASSERT_TRUE(openPrivate(log, QIODevice::Append));
    log.write("line\n");
    log.close();
    expectUserOnly(store + "/ostreldesk.log");
}

TEST(WindowsPrivateFiles, AnOlderStoreIsTightened) {
    QTemporaryDir root;
    const QString store = root.filePath("OstrelDesk");
    ASSERT_TRUE(QDir().mkpath(store + "/previews"));
    QFile loose(store + "/previews/123456789.png");
    ASSERT_TRUE(loose.open(QIODevice::WriteOnly));
    loose.write("png");
    loose.close();

    EXPECT_EQ(tightenPrivateTree(store), 0);
    for (const QString &path : {store, store + "/previews", store + "/previews/123456789.png"})
        expectUserOnly(path);
}

TEST(WindowsFileServices, DriveRootsAreTheLettersThatExistInOrder) {
    const QStringList roots = driveRoots();
    // Wine maps C: to its prefix's drive_c and Z: to the Linux root.
    ASSERT_TRUE(roots.contains("C:\\")) << roots.join(' ').toStdString();
    QStringList sorted = roots;
    sorted.sort();
    EXPECT_EQ(roots, sorted);
    for (const QString &root : roots) {
        EXPECT_TRUE(root.size() == 3 && root[0].isUpper() && root.endsWith(":\\")) << root.toStdString();
        EXPECT_TRUE(QFileInfo(root).isDir()) << root.toStdString();
    }
}

TEST(WindowsKeyboard, AKeysOwnCharacterAndAltGrTyping) {
    // Scan code 0x1e is the key right of Caps Lock: "a" on the layouts the test machine has.
    EXPECT_EQ(unshiftedKeysym(0x1e, 0), std::optional<quint32>(u'a'));
    EXPECT_EQ(unshiftedKeysym(0x1e | 0x100, 0), std::nullopt); // extended keys type nothing
    EXPECT_EQ(keyIdentity(VK_RWIN), 0xffecu);
    EXPECT_EQ(keyIdentity('A'), 0u);

    struct Case {
        Qt::KeyboardModifiers modifiers;
        QString text;
        bool typing;
    };
    const Case cases[] = {
        {Qt::ControlModifier | Qt::AltModifier, "@", true},  // AltGr+2 on a Spanish keyboard
        {Qt::ControlModifier | Qt::AltModifier, "€", true},
        {Qt::ControlModifier | Qt::AltModifier, "", false},  // Control+Alt+Delete and the like
        {Qt::ControlModifier | Qt::AltModifier, "\x04", false},
        {Qt::ControlModifier, "@", false},
        {Qt::AltModifier, "@", false},
        {Qt::NoModifier, "a", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(typesWithAltGr(c.modifiers, c.text), c.typing) << c.text.toStdString();
}

// The user's theme setting, set for the test and put back afterwards.
class FrameThemeTest : public ::testing::Test {
protected:
    static constexpr const wchar_t *kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    void SetUp() override {
        DWORD size = sizeof m_saved;
        m_had = RegGetValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr,
                             &m_saved, &size) == ERROR_SUCCESS;
    }
    void TearDown() override {
        if (m_had) set(m_saved);
        else RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
    }
    static void set(DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &value, sizeof value),
                  ERROR_SUCCESS);
    }
    DWORD m_saved = 0;
    bool m_had = false;
};

TEST_F(FrameThemeTest, FollowsAppsUseLightTheme) {
    set(0);
    EXPECT_EQ(systemFrameTheme(), FrameTheme::dark);
    set(1);
    EXPECT_EQ(systemFrameTheme(), FrameTheme::light);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
    EXPECT_EQ(systemFrameTheme(), FrameTheme::unknown);
}

// What Windows reads from the program file before it runs: the manifest (no elevation, per-monitor
// DPI awareness, Windows 10), the icon the shell and the tray show, and the version block that
// Explorer's properties and the installed-programs list show.
TEST(WindowsProgramFile, CarriesItsManifestIconAndVersionBlock) {
    const std::wstring program =
        QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/ostreldesk.exe")).toStdWString();
    HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << "cannot open ostreldesk.exe beside the tests";

    HRSRC manifestResource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifestResource, nullptr);
    const auto *manifestBytes = static_cast<const char *>(LockResource(LoadResource(image, manifestResource)));
    const QByteArray manifest(manifestBytes, int(SizeofResource(image, manifestResource)));
    EXPECT_TRUE(manifest.contains(R"(level="asInvoker")"));
    EXPECT_TRUE(manifest.contains(">PerMonitorV2<"));
    EXPECT_TRUE(manifest.contains("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")); // Windows 10 and 11
    EXPECT_TRUE(manifest.contains(QByteArray(R"(version=")") + OSTRELDESK_VERSION_TEXT + '"'));

    HICON icon = static_cast<HICON>(LoadImageW(image, MAKEINTRESOURCEW(101), IMAGE_ICON, 32, 32, 0));
    EXPECT_NE(icon, nullptr) << "no icon 101";
    if (icon) DestroyIcon(icon);
    FreeLibrary(image);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));
    const auto text = [&](const wchar_t *name) {
        wchar_t *value = nullptr;
        UINT length = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void **>(&value), &length) || !value) return QString();
        return QString::fromWCharArray(value);
    };
    EXPECT_EQ(text(L"CompanyName"), QStringLiteral("Ostrel"));
    EXPECT_EQ(text(L"ProductName"), QStringLiteral("OstrelDesk"));
    EXPECT_EQ(text(L"FileDescription"), QStringLiteral("OstrelDesk Remote Desktop"));
    EXPECT_EQ(text(L"FileVersion"), QStringLiteral(OSTRELDESK_VERSION_TEXT));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    const QString fixedVersion = QStringLiteral("%1.%2.%3.%4")
                                     .arg(HIWORD(fixed->dwFileVersionMS)).arg(LOWORD(fixed->dwFileVersionMS))
                                     .arg(HIWORD(fixed->dwFileVersionLS)).arg(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fixedVersion, QStringLiteral(OSTRELDESK_VERSION_TEXT));
}

TEST(WindowsSockets, KeepAliveAndDirectWritesOnAConnectedSocket) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(10000));
    ASSERT_TRUE(server.waitForNewConnection(10000));
    QTcpSocket *accepted = server.nextPendingConnection();

    EXPECT_TRUE(enableTcpKeepAlive(client.socketDescriptor()));
    EXPECT_FALSE(enableTcpKeepAlive(-1));

    const QByteArray message(100 * 1024, 'x');
    qint64 taken = writeToSocketNow(client.socketDescriptor(), message.constData(), message.size());
    ASSERT_GT(taken, 0);
    if (taken < message.size()) client.write(message.mid(taken));
    QByteArray received;
    ASSERT_TRUE(test::spinUntil([&] {
        received += accepted->readAll();
        return received.size() >= message.size();
    }, 20s));
    EXPECT_EQ(received, message);
}

} // namespace
} // namespace ostrel

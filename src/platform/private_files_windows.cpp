// Windows: "private" is a protected DACL that names the current user alone (full control, no
// inherited entries), so neither other users nor the Administrators group's inherited rights
// reach the store. Folders pass the same single entry on to what is created inside them, so a
// file written in a private folder is private from its first byte.
#include "platform/private_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <iterator>
#include <memory>
#include <vector>

namespace ostrel {

namespace {

const wchar_t *nativePath(const QString &path) { return reinterpret_cast<const wchar_t *>(path.utf16()); }

// The current user's SID, read once from the process token; empty when it cannot be read.
const std::vector<unsigned char> &userSid() {
    static const std::vector<unsigned char> sid = [] {
        std::vector<unsigned char> copy;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return copy;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
            copy.resize(GetLengthSid(user));
            CopySid(DWORD(copy.size()), copy.data(), user);
        }
        CloseHandle(token);
        return copy;
    }();
    return sid;
}

// A DACL with one entry: the user, full control; for a folder inherited by its files and folders.
struct UserOnlyAcl {
    std::vector<unsigned char> storage;
    PACL acl() { return storage.empty() ? nullptr : reinterpret_cast<PACL>(storage.data()); }
};

UserOnlyAcl userOnlyAcl(bool folder) {
    UserOnlyAcl result;
    const auto &sid = userSid();
    if (sid.empty()) return result;
    const auto userSidPointer = PSID(const_cast<unsigned char *>(sid.data()));
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(userSidPointer);
    result.storage.resize(size);
    PACL acl = result.acl();
    const DWORD inheritance = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, FILE_ALL_ACCESS, userSidPointer))
        result.storage.clear();
    return result;
}

bool restrictPath(const QString &path, bool folder) {
    UserOnlyAcl acl = userOnlyAcl(folder);
    if (!acl.acl()) return false;
    return SetNamedSecurityInfoW(const_cast<wchar_t *>(nativePath(QDir::toNativeSeparators(path))),
                                 SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl.acl(), nullptr) == ERROR_SUCCESS;
}

// The same on an open file, found through its handle (the name of a QSaveFile's temporary file is
// not known here, and the toolkit's handle lacks the right to change the DACL itself). True when
// the file has no C handle to reach: it then carries the entry its private folder passed on.
bool restrictOpenFile(QFileDevice &file) {
    const int descriptor = file.handle();
    if (descriptor < 0) return true;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) return true;
    wchar_t path[32768];
    const DWORD length = GetFinalPathNameByHandleW(handle, path, DWORD(std::size(path)), FILE_NAME_NORMALIZED);
    if (length == 0 || length >= std::size(path)) return false;
    return restrictPath(QString::fromWCharArray(path, int(length)), false);
}

} // namespace

bool ensurePrivateFolder(const QString &folder) {
    if (folder.isEmpty()) return false;
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QFileInfo info(path);
    if (!info.exists()) {
        if (!QDir().mkpath(info.absolutePath())) return false;
        // Created with the user-only DACL, so there is no moment at which another user could
        // enter it.
        UserOnlyAcl acl = userOnlyAcl(true);
        SECURITY_DESCRIPTOR descriptor;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (acl.acl() && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&descriptor, TRUE, acl.acl(), FALSE) &&
            SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            attributes.lpSecurityDescriptor = &descriptor;
        if (!CreateDirectoryW(nativePath(QDir::toNativeSeparators(path)), &attributes) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        info.refresh();
    }
    if (!info.isDir()) return false;
    // Failing here (a folder of another user) is tolerated, as on other systems.
    restrictPath(path, true);
    return true;
}

int tightenPrivateTree(const QString &folder) {
    const QFileInfo root(folder);
    if (!root.exists() && !root.isSymLink()) return 0;
    if (root.isSymLink()) return 0;
    int failures = restrictPath(root.absoluteFilePath(), root.isDir()) ? 0 : 1;
    if (!root.isDir()) return failures;
    QDirIterator entries(root.absoluteFilePath(),
                         QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        if (entry.isSymLink()) continue; // links (junctions) are neither followed nor changed
        if (!restrictPath(entry.absoluteFilePath(), entry.isDir())) ++failures;
    }
    return failures;
}

bool openPrivate(QSaveFile &file) {
    if (!file.open(QIODevice::WriteOnly)) return false;
    // An uncommitted QSaveFile removes its temporary file when destroyed.
    return restrictOpenFile(file);
}

bool openPrivate(QFile &file, QIODevice::OpenMode mode) {
    if (!file.open(mode)) return false;
    if (!restrictPath(file.fileName(), false)) {
        file.close();
        return false;
    }
    return true;
}

} // namespace ostrel

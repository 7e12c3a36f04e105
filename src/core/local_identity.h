#pragma once
// This installation's device ID and temporary password, and the two ways of obtaining them.

#include <QProcessEnvironment>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>

namespace ostrel {

class NativeDesktopCore;

// A device ID as stored and configured: exactly nine ASCII digits, nothing before or after (not
// even the final line feed that a "$" anchor would let through).
bool isDeviceId(QStringView text);

// Immutable; made once per home controller.
struct LocalIdentity {
    QString peerId;
    QString temporaryPassword;
};

// Event thread only. `load` is called once, when the home controller starts.
class IdentityProvider {
public:
    virtual ~IdentityProvider() = default;
    // The native provider throws the core's error when the library fails after opening.
    virtual LocalIdentity load() = 0;
};

// The identity that the native core reports, texts copied exactly as the library gives them.
class NativeCoreIdentityProvider : public IdentityProvider {
public:
    explicit NativeCoreIdentityProvider(std::unique_ptr<NativeDesktopCore> core);
    ~NativeCoreIdentityProvider() override;

    // The native provider when the core beside the executable opens, else the bootstrap one.
    static std::unique_ptr<IdentityProvider> automatic();

    LocalIdentity load() override;

private:
    std::unique_ptr<NativeDesktopCore> m_core;
};

// An identity computed without the native core: a device ID stable per host name and user name
// (or OSTRELDESK_PEER_ID when it is nine digits) and a fresh random password at every load.
class BootstrapIdentityProvider : public IdentityProvider {
public:
    static constexpr int kPasswordLength = 8;
    // Upper-case letters without I and O, digits without 0 and 1: nothing to misread.
    static constexpr char kPasswordAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

    explicit BootstrapIdentityProvider(
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
        QString hostName = currentHostName());

    LocalIdentity load() override;

    // 32-bit FNV-1a over UTF-16 code units, reduced to 31 bits after every step.
    static std::uint32_t fnv1a(QStringView units);
    // "{host name}:{user name}", the text the device ID is computed from.
    QString hashedText() const;
    static QString currentHostName();

private:
    QProcessEnvironment m_environment;
    QString m_hostName;
};

} // namespace ostrel

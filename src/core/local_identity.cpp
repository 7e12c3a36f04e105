/*
 * Supplies the device ID and temporary password, either from the native core or computed locally.
 * automatic() picks the provider once, by whether the core loads; the caller then uses load()
 * without knowing which one it holds. The local route hashes host and user name into a repeatable
 * ID, but draws a new password at each load.
 */
#include "core/local_identity.h"

#include "core/native_desktop_core.h"

#include <QSysInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <array>

namespace ostrel {

bool isDeviceId(QStringView text) {
    return text.size() == 9 &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

NativeCoreIdentityProvider::NativeCoreIdentityProvider(std::unique_ptr<NativeDesktopCore> core)
    : m_core(std::move(core)) {}

// Defined here because destroying the unique_ptr needs the complete NativeDesktopCore, which the
// header only declares.
NativeCoreIdentityProvider::~NativeCoreIdentityProvider() = default;

std::unique_ptr<IdentityProvider> NativeCoreIdentityProvider::automatic() {
    if (auto core = NativeDesktopCore::tryLoad())
        return std::make_unique<NativeCoreIdentityProvider>(std::move(core));
    return std::make_unique<BootstrapIdentityProvider>();
}

LocalIdentity NativeCoreIdentityProvider::load() {
    LocalIdentity identity;
    // localId, temporaryPassword and coreVersion throw when the library returns a null text, so
    // load() yields no half-filled identity.
    identity.peerId = m_core->localId();
    identity.temporaryPassword = m_core->temporaryPassword();
    // Both version entries are part of the core's start-up contract even though the values are
    // not used here.
    (void)m_core->coreVersion();
    (void)m_core->protocolVersion();
    return identity;
}

BootstrapIdentityProvider::BootstrapIdentityProvider(QProcessEnvironment environment,
                                                     QString hostName)
    : m_environment(std::move(environment)), m_hostName(std::move(hostName)) {}

QString BootstrapIdentityProvider::currentHostName() { return QSysInfo::machineHostName(); }

std::uint32_t BootstrapIdentityProvider::fnv1a(QStringView units) {
    std::uint32_t hash = 0x811C9DC5u;
    for (const QChar unit : units) hash = ((hash ^ unit.unicode()) * 16777619u) & 0x7FFFFFFFu;
    return hash;
}

QString BootstrapIdentityProvider::hashedText() const {
    // USERNAME as given (an empty value stays empty); USER is its stand-in here.
    QString user = QStringLiteral("user");
    if (m_environment.contains(QStringLiteral("USERNAME")))
        user = m_environment.value(QStringLiteral("USERNAME"));
    else if (m_environment.contains(QStringLiteral("USER")))
        user = m_environment.value(QStringLiteral("USER"));
    return m_hostName + QLatin1Char(':') + user;
}

LocalIdentity BootstrapIdentityProvider::load() {
    LocalIdentity identity;
    const QString configured = m_environment.value(QStringLiteral("OSTRELDESK_PEER_ID"));
    if (m_environment.contains(QStringLiteral("OSTRELDESK_PEER_ID")) &&
        isDeviceId(configured)) {
        identity.peerId = configured;
    } else {
        const std::uint32_t hash = fnv1a(hashedText());
        // The remainder is 0 to 899999999, so the sum has exactly nine digits and passes
        // isDeviceId. The largest hash, 2147483647, leaves 347483647 and becomes 447483647.
        identity.peerId = QString::number(hash % 900000000u + 100000000u);
    }

    std::array<quint32, kPasswordLength> random{};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    // The alphabet has 32 characters, so the low five bits select each one equally often: 0 gives
    // A and 31 gives 9. Another alphabet length would need a different reduction.
    for (const quint32 value : random)
        identity.temporaryPassword.append(QLatin1Char(kPasswordAlphabet[value & 0x1Fu]));
    return identity;
}

} // namespace ostrel

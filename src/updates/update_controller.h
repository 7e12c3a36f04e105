#pragma once
// The update state of the main window: checks, downloads and installation, for the settings page
// and the home controller's announcement.

#include "updates/update_service.h"

#include <QObject>

#include <memory>
#include <optional>

namespace ostrel {

enum class UpdateStatus { idle, notConfigured, checking, upToDate, available, downloading, failed };

// Event thread only. Owns its service; `changed` is emitted after every change of state.
// Operations that complete after `dispose` (or destruction) change nothing.
class UpdateController : public QObject {
    Q_OBJECT
public:
    explicit UpdateController(UpdateServiceSetup setup = UpdateServiceSetup::fromEnvironment(),
                              QObject *parent = nullptr);
    ~UpdateController() override;

    UpdateStatus status() const noexcept { return m_status; }
    const std::optional<AppUpdateInfo> &availableUpdate() const noexcept { return m_available; }
    const std::optional<QString> &errorText() const noexcept { return m_error; }
    double progress() const noexcept { return m_progress; }
    bool isConfigured() const { return m_service->configuredManifestUri().has_value(); }
    UpdateService &service() { return *m_service; }

    // A silent check of an unconfigured updater changes the status without notifying.
    QCoro::Task<void> check(bool silent = false);
    // Downloads, verifies and starts the available update, which ends the program; does nothing
    // without an available update or while a download runs.
    QCoro::Task<void> downloadAndInstall();
    // Closes the service's HTTP client and drops every listener.
    void dispose();

    // The text shown for a failure: the product's own message (with ", uri = " and the address
    // for an HTTP status), else the platform's description.
    static QString friendlyError(const std::exception &error);

signals:
    void changed();

private:
    std::unique_ptr<UpdateService> m_service;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    UpdateStatus m_status = UpdateStatus::idle;
    std::optional<AppUpdateInfo> m_available;
    std::optional<QString> m_error;
    double m_progress = 0;
};

} // namespace ostrel

#include "updates/update_controller.h"

#include <algorithm>
#include <functional>

namespace ostrel {

UpdateController::UpdateController(UpdateServiceSetup setup, QObject *parent)
    : QObject(parent), m_service(std::make_unique<UpdateService>(std::move(setup))) {}

UpdateController::~UpdateController() { dispose(); }

void UpdateController::dispose() {
    *m_alive = false;
    m_service->close();
    disconnect(this, &UpdateController::changed, nullptr, nullptr);
}

QString UpdateController::friendlyError(const std::exception &error) {
    if (const auto *http = dynamic_cast<const UpdateHttpError *>(&error))
        return http->message() + QStringLiteral(", uri = ") + http->uri().toString();
    return describeException(error);
}

QCoro::Task<void> UpdateController::check(bool silent) {
    auto alive = m_alive;
    std::optional<QString> failure;
    std::optional<AppUpdateInfo> result;
    if (!isConfigured()) {
        m_status = UpdateStatus::notConfigured;
        if (!silent) emit changed();
        co_return;
    }
    m_status = UpdateStatus::checking;
    m_error.reset();
    emit changed();
    try {
        result = co_await m_service->check();
    } catch (const std::exception &error) {
        failure = friendlyError(error);
    }
    if (!*alive) co_return;
    if (failure) {
        // The release found by an earlier check stays on show beside the error.
        m_error = failure;
        m_status = UpdateStatus::failed;
    } else {
        m_available = result;
        m_status = result ? UpdateStatus::available : UpdateStatus::upToDate;
    }
    emit changed();
}

QCoro::Task<void> UpdateController::downloadAndInstall() {
    auto alive = m_alive;
    std::optional<QString> failure;
    QString file;
    // A named handler: GCC 12 destroys a closure temporary inside a co_await expression twice.
    std::function<void(double)> onProgress = [this, alive](double fraction) {
        if (!*alive) return;
        m_progress = std::clamp(fraction, 0.0, 1.0);
        emit changed();
    };
    if (!m_available || m_status == UpdateStatus::downloading) co_return;
    m_status = UpdateStatus::downloading;
    m_error.reset();
    m_progress = 0;
    emit changed();
    try {
        file = co_await m_service->download(*m_available, onProgress);
        if (*alive) m_service->install(file);
    } catch (const std::exception &error) {
        failure = friendlyError(error);
    }
    if (!*alive || !failure) co_return;
    m_error = failure;
    m_status = UpdateStatus::failed;
    emit changed();
}

} // namespace ostrel

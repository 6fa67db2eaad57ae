/*
 * Turns the update service's state into what the banner and the "Update required" dialog show.
 * Texts, colours and progress are read from the service at each call, so no copy here can go
 * stale; the changed signal tells bindings to read again. A status or forced change also goes
 * through rebuild, which may queue the dialog for maybeShowForcedDialog to open.
 */
#include "update_banner.h"

#include "update_service.h"

#include <QTimer>
#include <cmath>

UpdateBannerModel::UpdateBannerModel(QObject *parent) : QObject(parent) {
    auto *service = UpdateService::instance();
    for (auto signal : {&UpdateService::statusChanged, &UpdateService::forcedChanged})
        connect(service, signal, this, &UpdateBannerModel::rebuild);
    // Progress and error text cannot call for the dialog, so these skip rebuild.
    for (auto signal : {&UpdateService::downloadProgressChanged, &UpdateService::errorMessageChanged})
        connect(service, signal, this, &UpdateBannerModel::changed);
    // The service may have found a forced update before this model existed. As the dialog is
    // opened from a timer, the model's creator can still connect to the signal first.
    rebuild();
}

void UpdateBannerModel::rebuild() {
    emit changed();
    auto *service = UpdateService::instance();
    if (service->updateAvailable() && service->forced() && !dialogQueued && !showingDialog) {
        // After the current frame, as the banner itself is rebuilt first.
        dialogQueued = true;
        QTimer::singleShot(0, this, &UpdateBannerModel::maybeShowForcedDialog);
    }
}

void UpdateBannerModel::maybeShowForcedDialog() {
    // Cleared first, so a later rebuild can queue again even if this run opens nothing. The
    // service is asked again, as its state may have changed since the timer was set.
    dialogQueued = false;
    auto *service = UpdateService::instance();
    if (showingDialog || !service->updateAvailable() || !service->forced())
        return;
    showingDialog = true;
    emit dialogShowingChanged();
    emit openForcedDialog();
}

void UpdateBannerModel::dialogClosed() {
    if (!showingDialog)
        return;
    // Nothing reopens the dialog here; the next status or forced change may, through rebuild.
    showingDialog = false;
    emit dialogShowingChanged();
}

bool UpdateBannerModel::barShown() const {
    auto *service = UpdateService::instance();
    return service->updateAvailable() && !service->forced();
}

bool UpdateBannerModel::hasError() const {
    return !UpdateService::instance()->errorMessage().isEmpty();
}

QString UpdateBannerModel::message() const {
    return hasError() ? UpdateService::instance()->errorMessage() : availableText;
}

QColor UpdateBannerModel::colour() const {
    return hasError() ? QColor(0xFFC62828) : QColor(0xFF1565C0);
}

QString UpdateBannerModel::iconName() const {
    return hasError() ? QStringLiteral("error") : QStringLiteral("system_update");
}

bool UpdateBannerModel::downloading() const {
    return UpdateService::instance()->downloading();
}

QString UpdateBannerModel::actionLabel() const {
    if (downloading())
        return {};
    return hasError() ? QStringLiteral("Retry") : QStringLiteral("Update");
}

QString UpdateBannerModel::percent(double fraction) {
    // 0.423 gives 42%, and 0.996 already gives 100%.
    return QString::number(std::lround(fraction * 100.0)) + QLatin1Char('%');
}

QString UpdateBannerModel::percentText() const {
    const auto progress = UpdateService::instance()->downloadProgress();
    return progress ? percent(*progress) : QString();
}

QString UpdateBannerModel::dialogProgressText() const {
    const auto progress = UpdateService::instance()->downloadProgress();
    return progress ? QStringLiteral("Downloading… ") + percent(*progress) : QString();
}

void UpdateBannerModel::update() {
    if (!downloading())
        UpdateService::instance()->update();
}

QString UpdateBannerModel::dialogError() const {
    return UpdateService::instance()->errorMessage();
}

bool UpdateBannerModel::quitOffered() const {
    return hasError() && !downloading();
}

void UpdateBannerModel::quit() {
    if (quitOffered())
        UpdateService::instance()->quit();
}

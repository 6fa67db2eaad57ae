#include "test_support.h"

#include <qcoro/qcorotask.h>

std::unique_ptr<SettingsService> makeTestSettings(const QString &configDir) {
    return QCoro::waitFor(SettingsService::create({configDir, SecretStore::Backend::file}));
}

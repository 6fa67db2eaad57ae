#include "test_support.h"

std::unique_ptr<SettingsService> makeTestSettings(const QString &configDir) {
    return runTask(SettingsService::create({configDir, SecretStore::Backend::file}));
}

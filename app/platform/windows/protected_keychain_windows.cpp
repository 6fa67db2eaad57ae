// The keychain on Windows: each entry is a file in the user's local application data, sealed with DPAPI
// for this user and this entry. Unlike the credential store it has no size limit on an entry, and unlike
// a plain file another user (or a copy of the disk) cannot read it.
#include "settings/keychain_access.h"
#include "win32_protected_data.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

class ProtectedFileKeychain : public KeychainAccess {
public:
    QCoro::Task<Result> read(QString service, QString key) override {
        QFile file(pathOf(service, key));
        if (!file.exists())
            co_return Result{Status::notFound, {}, {}};
        if (!file.open(QIODevice::ReadOnly))
            co_return Result{Status::failed, {}, file.errorString()};
        const auto data = win32::unprotectForUser(file.readAll().toStdString(), purposeOf(service, key));
        if (!data)
            co_return Result{Status::failed, {}, QStringLiteral("the sealed entry could not be opened")};
        co_return Result{Status::ok, QByteArray::fromStdString(*data), {}};
    }

    QCoro::Task<Result> write(QString service, QString key, QByteArray data) override {
        const auto sealed = win32::protectForUser(data.toStdString(), purposeOf(service, key));
        if (!sealed)
            co_return Result{Status::failed, {}, QStringLiteral("the entry could not be sealed")};
        const QString path = pathOf(service, key);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::fromStdString(*sealed)) < 0 ||
            !file.commit())
            co_return Result{Status::failed, {}, file.errorString()};
        co_return Result{Status::ok, {}, {}};
    }

private:
    static QString pathOf(const QString &service, const QString &key) {
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        return base + QStringLiteral("/Sendwick/protected/") + safeName(service) + QLatin1Char('.') +
               safeName(key);
    }

    static std::string purposeOf(const QString &service, const QString &key) {
        return (service + QLatin1Char('/') + key).toStdString();
    }

    // Service and key are the program's own names, but a file name never gets a separator from them.
    static QString safeName(const QString &name) {
        QString safe;
        for (const QChar c : name)
            safe +=
                c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') ? c : QLatin1Char('_');
        return safe;
    }
};

} // namespace

std::shared_ptr<KeychainAccess> KeychainAccess::system() {
    return std::make_shared<ProtectedFileKeychain>();
}

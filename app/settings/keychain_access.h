#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

// The system keychain as the secret store sees it. Tests put a scripted one in its place.
class KeychainAccess {
public:
    enum class Status {
        ok,
        notFound,  // the keychain answered: nothing stored under this entry
        noBackend, // there is no keychain service on this desktop at all
        denied,    // the person refused (an unlock or create prompt): asking again at once would nag
        locked,    // the keyring that may hold the entry is locked and nobody opened it: asking again
                   // would only prompt again
        failed     // anything else: D-Bus errors, a keyring daemon that does not answer, ...
    };
    struct Result {
        Status status = Status::failed;
        QByteArray data;
        QString error;
    };

    virtual ~KeychainAccess() = default;
    virtual QCoro::Task<Result> read(QString service, QString key) = 0;
    virtual QCoro::Task<Result> write(QString service, QString key, QByteArray data) = 0;

    // The desktop's Secret Service (or KWallet) through QtKeychain; on Windows, files sealed for the user
    // with DPAPI.
    static std::shared_ptr<KeychainAccess> system();
};

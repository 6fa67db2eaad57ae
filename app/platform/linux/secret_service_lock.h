#pragma once

#include <QDBusConnection>
#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

// Asks the Secret Service whether a locked keyring could be hiding an entry. QtKeychain answers "not
// found" for an entry in a locked collection whose unlock prompt nobody answered, which is no answer at
// all about what is stored.
class SecretServiceLock {
public:
    enum class State {
        unlocked,   // nothing locked can hold the entry: "not found" is what is stored
        locked,     // the default collection, or an item with the entry's attributes, is locked
        noService,  // no Secret Service on the bus (the keychain is another one, such as KWallet)
        unanswered, // the service answered with an error or not in time
    };
    struct Answer {
        State state = State::unanswered;
        QString error; // for `unanswered`
    };

    // `service` and `key` as given to QtKeychain, which stores them as the "server" and "user"
    // attributes in the default collection.
    static QCoro::Task<Answer> ofEntry(QDBusConnection bus, QString service, QString key,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

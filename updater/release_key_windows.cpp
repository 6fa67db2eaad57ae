/*
 * Every check answers false, so no signature is accepted through this class.
 */
#include "release_key.h"

bool ReleaseKey::usable() const {
    return false;
}

bool ReleaseKey::verifies(const QByteArray &, const QByteArray &) const {
    return false;
}

bool ReleaseKey::verifiesFile(const QString &, const QByteArray &) const {
    return false;
}

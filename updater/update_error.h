#pragma once

#include <QString>
#include <stdexcept>

// A failure of the updater itself, with a message for people.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

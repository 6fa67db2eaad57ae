#pragma once

#include <QString>
#include <stdexcept>

// A failure with a message for people. Its text form, as screens show it, is "Exception: " + message.
class AppError : public std::runtime_error {
public:
    explicit AppError(const QString &message) : std::runtime_error(message.toStdString()), msg(message) {}
    const QString &message() const { return msg; }
    virtual QString text() const { return QStringLiteral("Exception: ") + msg; }

private:
    QString msg;
};

// A problem with the pairing itself; callers stop trying further addresses of the host. Shown by its
// message alone.
class PairException : public AppError {
public:
    using AppError::AppError;
    QString text() const override { return message(); }
};

// A failure of the network itself (refused, unreachable, timed out), passed on as the platform words it.
class NetworkError : public std::runtime_error {
public:
    NetworkError(int code, const QString &message)
        : std::runtime_error(message.toStdString()), errorCode(code), msg(message) {}
    int code() const { return errorCode; }
    const QString &message() const { return msg; }

private:
    int errorCode;
    QString msg;
};

// A file-system failure (listing, metadata, reading, writing).
class FileSystemError : public std::runtime_error {
public:
    explicit FileSystemError(const QString &message)
        : std::runtime_error(message.toStdString()), msg(message) {}
    const QString &message() const { return msg; }

private:
    QString msg;
};

#pragma once

#include <QString>
#include <stdexcept>

// A failure with a message for people, shown as the message alone: words like "Exception:" are the
// program's, not the person's.
class AppError : public std::runtime_error {
public:
    explicit AppError(const QString &message) : std::runtime_error(message.toStdString()), msg(message) {}
    const QString &message() const { return msg; }
    QString text() const { return msg; }

private:
    QString msg;
};

#include <optional>

// A problem with the pairing itself; callers stop trying further addresses of the host.
class PairException : public AppError {
public:
    using AppError::AppError;
    // A host that locked pairing after wrong PINs says how long, in seconds.
    PairException(const QString &message, std::optional<int> retryAfter)
        : AppError(message), wait(retryAfter) {}
    std::optional<int> retryAfter() const { return wait; }

private:
    std::optional<int> wait;
};

// The host refused the token this device holds for it: it was revoked (a new PIN, cleared tokens) and
// only pairing again helps.
class TokenRefused : public PairException {
public:
    using PairException::PairException;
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

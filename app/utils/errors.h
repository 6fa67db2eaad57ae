#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>

// A failure with a message for people. Every failure this program raises is one, so the message reaches
// the person as it was written: words like "Exception:" are the program's, not the person's.
class AppError : public std::runtime_error {
public:
    explicit AppError(const QString &message) : std::runtime_error(message.toStdString()), msg(message) {}
    const QString &message() const { return msg; }
    // The message as a person is shown it.
    QString text() const { return shownText(msg); }

    // What a person is shown for a failure whose words say nothing: an empty one or a foreign one.
    static QString fallbackText() { return QStringLiteral("Something went wrong"); }
    // `raw` without a leading "Exception:" (however often) and the spaces around it; the fallback when
    // nothing is left.
    static QString shownText(const QString &raw);

private:
    QString msg;
};

// The text people are shown for any failure: an AppError's text, another exception's own words by the
// same rule, the fallback for anything else (also for no failure at all).
QString errorText(const std::exception_ptr &error);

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

// The host at an address could not show that it holds the token this device was given by the peer it
// names: it is not the device this one paired with, and nothing was sent to it with the token. Callers go
// on with the peer's next address.
class ProofError : public AppError {
public:
    using AppError::AppError;
};

// A host sent more than the client reads of that answer (or more entries than it lists): the request was
// cut off and nothing of it kept. Asking the same host again gets the same answer.
class AnswerTooLarge : public AppError {
public:
    using AppError::AppError;
};

// A failure of the network itself (refused, unreachable, timed out), passed on as the platform words it.
class NetworkError : public AppError {
public:
    NetworkError(int code, const QString &message) : AppError(message), errorCode(code) {}
    int code() const { return errorCode; }

private:
    int errorCode;
};

// A file-system failure (listing, metadata, reading, writing).
class FileSystemError : public AppError {
public:
    using AppError::AppError;
};

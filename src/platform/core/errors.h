// The error classes the platform raises, and the system's text for an errno.
#pragma once

#include <QString>
#include <exception>

// Errors the platform raises; they end the handler they occur in and reach
// the standard error report.
class Exception : public std::exception {
public:
    explicit Exception(QString message);
    const QString& Message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

class EConvertError : public Exception {
    using Exception::Exception;
};

class ESocketError : public Exception {
    using Exception::Exception;
};

// File errors carry the errno of the failing call, so callers can tell a
// missing file from one that exists but cannot be read.
class EFileError : public Exception {
public:
    EFileError(QString message, int errorNumber)
        : Exception(std::move(message))
        , m_errno(errorNumber)
    {
    }
    int ErrorNumber() const noexcept { return m_errno; }

private:
    int m_errno;
};

class EFOpenError : public EFileError {
    using EFileError::EFileError;
};

class EFCreateError : public EFileError {
    using EFileError::EFileError;
};

// The system's text for an errno value ("Permission denied", ...).
QString SystemErrorText(int errorNumber);

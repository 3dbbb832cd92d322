// The error classes the platform raises.
#pragma once

#include <exception>
#include <string>

// Errors the platform raises; they end the handler they occur in and reach
// the standard error report. Messages are UTF-8.
class Exception : public std::exception {
public:
    explicit Exception(std::string message)
        : m_message(std::move(message))
    {
    }
    const std::string& Message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

class EConvertError : public Exception {
    using Exception::Exception;
};

class ESocketError : public Exception {
    using Exception::Exception;
};

// File errors carry the system's number for the failing call (errno, or
// GetLastError() on Windows) and whether the file was missing, so callers can
// tell a first start from a file that exists but cannot be read.
class EFileError : public Exception {
public:
    EFileError(std::string message, int errorNumber, bool missing = false)
        : Exception(std::move(message))
        , m_errno(errorNumber)
        , m_missing(missing)
    {
    }
    int ErrorNumber() const noexcept { return m_errno; }
    bool Missing() const noexcept { return m_missing; }

private:
    int m_errno;
    bool m_missing;
};

class EFOpenError : public EFileError {
    using EFileError::EFileError;
};

class EFCreateError : public EFileError {
    using EFileError::EFileError;
};

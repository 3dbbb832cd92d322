/*
 * Converts an exception's message to UTF-8 once, at construction, and errno values to text.
 */
#include "platform/core/errors.h"

#include <cstring>

Exception::Exception(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
{
}

QString SystemErrorText(int errorNumber) { return QString::fromLocal8Bit(std::strerror(errorNumber)); }

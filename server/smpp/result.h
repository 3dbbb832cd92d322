// The error value every SMPP decoder and encoder returns instead of throwing.
#pragma once

#include <QByteArray>
#include <QString>
#include <utility>
#include <variant>

namespace smpp {

enum class Fault {
    LengthBelowHeader, // command_length under the 16 header octets
    LengthOverMax, // command_length over what we agree to buffer
    WrongCommand, // a decoder handed a PDU of another command_id
    TooShort, // the body ends inside a mandatory field
    Unterminated, // a C-octet string without its NUL within its maximum
    TooLong, // a value longer than its field may hold (encoding)
    BadValue, // a value its field does not allow
    TlvOverrun, // a TLV's length runs past the body
    BadTlvLength, // a known TLV with a length its type does not have
    TrailingBytes, // bytes after a body that has no optional part
};

// `field` names the field, never its value: a bind password must not reach a log line through here.
struct Error {
    Fault fault;
    QByteArray field;
    QString Text() const;
};

template <typename T> class Result {
public:
    Result(T value)
        : m_v(std::move(value))
    {
    }
    Result(Error error)
        : m_v(std::move(error))
    {
    }

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(m_v); }
    T& value() { return std::get<0>(m_v); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

} // namespace smpp

// The shared protocol on the relay's Qt types: the request and the Windows-1251 codec for QByteArray and QString.
#pragma once

#include "protocol/request.h"
#include "protocol/windows1251.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace qtprotocol {

// Windows-1251 is a single-byte code, so n bytes need room for exactly n UTF-16 units. The buffer
// starts uninitialized and relies on DecodeInto to fill it.
inline QString Decode(QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    windows1251::DecodeInto(
        std::string_view(bytes.data(), std::size_t(bytes.size())), reinterpret_cast<char16_t*>(out.data()));
    return out;
}

// Sized at one byte per UTF-16 unit, so a character outside the BMP, a surrogate pair, has two
// bytes of room.
inline QByteArray Encode(QStringView text)
{
    QByteArray out(text.size(), Qt::Uninitialized);
    windows1251::EncodeInto(std::u16string_view(text.utf16(), std::size_t(text.size())), out.data());
    return out;
}

// A view of the protocol's own characters; nothing is copied.
inline QByteArrayView Opening(relay_request::Form form)
{
    const std::string_view opening = relay_request::Opening(form);
    return QByteArrayView(opening.data(), qsizetype(opening.size()));
}

inline QByteArray Build(
    QByteArrayView fullNumber, QByteArrayView message, QByteArrayView ownNumber, relay_request::Form form)
{
    // An empty QByteArrayView becomes an empty string_view, so a request without a sender needs no
    // special case.
    const auto view = [](QByteArrayView b) { return std::string_view(b.data(), std::size_t(b.size())); };
    const std::string request = relay_request::Build(view(fullNumber), view(message), view(ownNumber), form);
    return QByteArray(request.data(), qsizetype(request.size()));
}

} // namespace qtprotocol

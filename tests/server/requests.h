// Requests as the program writes them, for the relay's tests.
#pragma once

#include "core/qtprotocol.h"

#include <QByteArray>

inline const QByteArray kRecipient = "89123456789";

// Long enough that two back to back cannot read as one request: a burst of
// requests with such messages in one write is that many requests.
inline QByteArray Apart(const QByteArray& message) { return message.leftJustified(61, '.'); }

inline QByteArray Req(const QByteArray& message, const QByteArray& sender = "9001234567",
    relay_request::Form form = relay_request::Form::Button, const QByteArray& recipient = kRecipient)
{
    return qtprotocol::Build(recipient, message, sender, form);
}

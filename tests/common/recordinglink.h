// A relay link that records the requests it is given.
#pragma once

#include "messaging/relaylink.h"
#include "platform/core/errors.h"

#include <QByteArray>
#include <QList>

// A relay connection that keeps what it was given.
class RecordingLink final : public RelayLink {
public:
    bool connected = true;
    // Fails the next sends as a dropped connection does.
    bool failOnSend = false;
    QList<QByteArray> requests;

    bool Connected() const override { return connected; }
    void SendToRelay(const QByteArray& request) override
    {
        if (failOnSend)
            throw ESocketError(QStringLiteral("Windows socket error: Broken pipe (32), on API 'send'"));
        requests.append(request);
    }
};

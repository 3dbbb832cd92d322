#pragma once

#include <QByteArray>

// What the send commands need of the relay connection.
class RelayLink {
public:
    virtual ~RelayLink() = default;
    virtual bool Connected() const = 0;
    // One relay request, one write. Throws ESocketError when the send fails.
    virtual void SendToRelay(const QByteArray& request) = 0;
};

// Until a connection exists: never connected.
class NoRelay final : public RelayLink {
public:
    bool Connected() const override { return false; }
    void SendToRelay(const QByteArray&) override {}
};

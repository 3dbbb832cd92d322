// What the send commands need of the relay connection.
#pragma once

#include <string_view>

// What the send commands need of the relay connection.
class RelayLink {
public:
    virtual ~RelayLink() = default;
    virtual bool Connected() const = 0;
    // One relay request, one write. Throws ESocketError when the send fails.
    virtual void SendToRelay(std::string_view request) = 0;
};

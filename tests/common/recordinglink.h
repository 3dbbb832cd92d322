// A relay link that records the requests it is given.
#pragma once

#include "messaging/relaylink.h"
#include "platform/core/errors.h"

#include <string>
#include <string_view>
#include <vector>

// A relay connection that keeps what it was given.
class RecordingLink final : public RelayLink {
public:
    bool connected = true;
    // Fails the next sends as a dropped connection does.
    bool failOnSend = false;
    std::vector<std::string> requests;

    bool Connected() const override { return connected; }
    void SendToRelay(std::string_view request) override
    {
        if (failOnSend)
            throw ESocketError("Windows socket error: Broken pipe (32), on API 'send'");
        requests.emplace_back(request);
    }
};

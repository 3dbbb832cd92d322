// The connection to the relay: start, 5-second supervision, arrivals and error reports.
#pragma once

#include "messaging/relaylink.h"
#include "platform/core/clientsocket.h"

class StatusView;

// Keeps the connection to the relay: opened at start, checked at every tick
// and reopened when down; replies become LimitText; errors are told to the
// user, one failure at a time. The window binds the socket's events and its
// timer to these handlers.
class RelayConnection final : public RelayLink {
public:
    RelayConnection(StatusView& view, TClientSocket& socket);

    void Start();
    void Timer1Timer();
    void ClientSocket1Read(TClientSocket& socket);
    void ClientSocket1Error(TClientSocket& socket, TErrorEvent kind, int& code);

    bool Connected() const override;
    void SendToRelay(std::string_view request) override;

private:
    StatusView& m_view;
    TClientSocket& m_socket;
    int m_callDepth = 0; // inside a call whose errors reach its caller
    int m_boxesOpen = 0; // a failure's two boxes are open, whoever caused it
    bool m_groupOpen = false; // a background failure's boxes or report are open
};

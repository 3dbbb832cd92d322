// The signature button, the message field and the two ways of sending.
#pragma once

#include "messaging/runstate.h"
#include "protocol/request.h"

class MessagingView;
class RelayLink;

// The signature ("ОК"), the message field and the two ways of sending.
class SendCommands {
public:
    SendCommands(RunState& state, MessagingView& view, RelayLink& link)
        : m_state(state)
        , m_view(view)
        , m_link(link)
    {
    }

    void Button4Click();
    void Edit1Change();
    void Button1Click();
    void Edit1KeyPress(char& key);

private:
    bool RecipientValid() const;
    // Sets FullNumber and the title, writes the request; gives the message.
    std::string Deliver(relay_request::Form form);

    RunState& m_state;
    MessagingView& m_view;
    RelayLink& m_link;
};

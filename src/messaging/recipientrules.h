// The recipient field's rules: the key filter, the digit count and its verdict.
#pragma once

#include "messaging/runstate.h"

class MessagingView;

// The recipient field: digits and Backspace only when typed, and the count
// with its verdict on every change.
class RecipientRules {
public:
    RecipientRules(RunState& state, MessagingView& view)
        : m_state(state)
        , m_view(view)
    {
    }

    void Edit2KeyPress(char& key);
    void Edit2Change();

private:
    RunState& m_state;
    MessagingView& m_view;
};

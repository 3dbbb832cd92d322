// The messaging rules on a fake view, bound as the window binds them.
#pragma once

#include "boxrecorder.h"
#include "fakeview.h"
#include "recordinglink.h"

#include "messaging/recipientrules.h"
#include "messaging/runstate.h"
#include "messaging/sendcommands.h"

// The messaging rules on a fake view, each element event bound to its
// handler as the window binds it.
struct RulesRig {
    RunState state;
    FakeView view;
    RecordingLink link;
    BoxRecorder boxes;
    RecipientRules rules { state, view };
    SendCommands send { state, view, link };

    RulesRig()
    {
        view.onEdit1Change = [this] { send.Edit1Change(); };
        view.onEdit1KeyPress = [this](char& key) { send.Edit1KeyPress(key); };
        view.onEdit2Change = [this] { rules.Edit2Change(); };
        view.onEdit2KeyPress = [this](char& key) { rules.Edit2KeyPress(key); };
    }
};

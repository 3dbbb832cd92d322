// The rules both windows hold, and the binding of their elements' events to the rules' handlers.
#pragma once

#include "connection/relayconnection.h"
#include "messaging/numberbook.h"
#include "messaging/recipientrules.h"
#include "messaging/runstate.h"
#include "messaging/sendcommands.h"
#include "messaging/startup.h"

#include <string>
#include <utility>

class MessagingView;
class StatusView;
namespace platform {
class FileSystem;
}

// The rule objects of a window, made once its elements and its socket are
// (a window holds them after those), on its views, socket and files.
class FormRules {
public:
    FormRules(MessagingView& view, StatusView& status, TClientSocket& socket, platform::FileSystem& files,
        std::string numberFile)
        : m_relay(status, socket)
        , m_send(m_state, view, m_relay)
        , m_recipient(m_state, view)
        , m_numbers(m_state, view, files, std::move(numberFile))
    {
    }
    FormRules(const FormRules&) = delete;
    FormRules& operator=(const FormRules&) = delete;

    // Each event of Form's elements and socket to its handler; Form holds
    // them by their names.
    template <class Form> void BindEvents(Form& form)
    {
        form.Button1->OnClick = [this] { m_send.Button1Click(); };
        form.Button4->OnClick = [this] { m_send.Button4Click(); };
        form.Edit1->OnChange = [this] { m_send.Edit1Change(); };
        form.Edit1->OnKeyPress = [this](char& key) { m_send.Edit1KeyPress(key); };
        form.Edit2->OnChange = [this] { m_recipient.Edit2Change(); };
        form.Edit2->OnKeyPress = [this](char& key) { m_recipient.Edit2KeyPress(key); };
        form.ListBox1->OnClick = [this] { m_numbers.ListBox1Click(); };
        form.Button2->OnClick = [this] { m_numbers.Button2Click(); };
        form.Button3->OnClick = [this] { m_numbers.Button3Click(); };
        form.ClientSocket1->OnRead = [this](TClientSocket& socket) { m_relay.ClientSocket1Read(socket); };
        form.ClientSocket1->OnError = [this](TClientSocket& socket, TErrorEvent kind, int& code) {
            m_relay.ClientSocket1Error(socket, kind, code);
        };
    }

    void FormCreate(MessagingView& view)
    {
        RunFormCreate(m_numbers, view, [this] { m_relay.Start(); });
    }
    void FormClose() { RunFormClose(); }
    void Timer1Timer() { m_relay.Timer1Timer(); }

    const RunState& State() const { return m_state; }

private:
    RunState m_state;
    RelayConnection m_relay;
    SendCommands m_send;
    RecipientRules m_recipient;
    NumberBook m_numbers;
};

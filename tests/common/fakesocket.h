// A socket component whose far side the test plays: accepts, refusals, arrivals, closes and failing sends.
#pragma once

#include "platform/core/clientsocket.h"

#include <string>
#include <utility>

// The component's own half (events, error reports, texts) is the shared one
// every backend uses; only the carrying of bytes is played by the test.
class FakeSocket final : public TClientSocket {
public:
    int opens = 0; // attempts started
    std::string written; // everything sends handed over, in order
    int failSends = 0; // when non-zero, every send fails with this code
    int refuseOpen = 0; // when non-zero, Open fails at once with this code

    void Open() override
    {
        if (Active())
            return;
        if (refuseOpen != 0)
            ThrowCallerError("connect", refuseOpen);
        ++opens;
        m_pending = true;
    }
    void Close() override
    {
        m_pending = m_connected = false;
        m_waiting.clear();
    }
    bool Active() const override { return m_pending || m_connected; }
    bool Connected() const override { return m_connected; }

    void SendText(std::string_view bytes) override
    {
        if (!m_connected || bytes.empty())
            return;
        if (failSends != 0) {
            Close();
            if (const int code = CallerErrorCode(TErrorEvent::eeSend, failSends); code != 0)
                ThrowCallerError("send", code);
            return;
        }
        written += bytes;
    }
    int ReceiveLength() const override { return m_connected ? int(m_waiting.size()) : 0; }
    std::string ReceiveText() override { return m_connected ? std::exchange(m_waiting, {}) : std::string(); }

    // The far side.
    void Accept()
    {
        m_pending = false;
        m_connected = true;
    }
    void Refuse(int code = 10061)
    {
        Close();
        BackgroundError(TErrorEvent::eeConnect, code);
    }
    void Arrive(const std::string& bytes)
    {
        m_waiting += bytes;
        ReadEvent();
    }
    void PeerCloses() { Close(); } // orderly: no handler hears of it

protected:
    std::string ErrorText(int code) const override
    {
        switch (code) {
        case 10061:
            return "Connection refused";
        case 10054:
            return "Connection reset by peer";
        default:
            return "Error " + std::to_string(code);
        }
    }

private:
    bool m_pending = false;
    bool m_connected = false;
    std::string m_waiting;
};

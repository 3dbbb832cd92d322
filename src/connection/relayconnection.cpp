#include "connection/relayconnection.h"

#include "connection/statusview.h"
#include "messaging/limit.h"
#include "platform/core/messagebox.h"

#include <utility>

namespace {

const char kConnectionError[]
    = "Ошибка соединения. Возможно, наш сервер отправки недоступен, или Ваш антивирус заблокировал соединение! "
      "Проверьте интернет-соединение и попробуйте отключить антивирус или брандмауэр на время";
const char kWillStop[] = "Как только связь восстановится - сообщения об ошибке перестанут появляться!";

class CallScope {
public:
    explicit CallScope(int& depth)
        : m_depth(depth)
    {
        ++m_depth;
    }
    ~CallScope() { --m_depth; }

private:
    int& m_depth;
};

// Puts the counters back however the boxes end (a box may raise).
struct Restore {
    int& boxesOpen;
    int& callDepth;
    int savedDepth;
    ~Restore()
    {
        --boxesOpen;
        callDepth = savedDepth;
    }
};

} // namespace

RelayConnection::RelayConnection(StatusView& view, TClientSocket& socket)
    : m_view(view)
    , m_socket(socket)
{
    m_socket.OnAsyncErrorReportClosed = [this] { m_groupOpen = false; };
}

void RelayConnection::Start() { m_socket.Open(); }

void RelayConnection::Timer1Timer()
{
    if (m_socket.Connected()) {
        m_view.SetImage2Visible(false);
        m_view.SetImage1Visible(true);
        m_view.ShowLabel19("Connected...", StatusView::clLime);
        return;
    }
    // An attempt still pending is left to finish (Open does nothing then).
    m_socket.Open();
    m_view.SetImage1Visible(true);
    m_view.SetImage2Visible(true);
    m_view.ShowLabel19("Disconnected...", StatusView::clYellow);
}

void RelayConnection::ClientSocket1Read(TClientSocket& socket)
{
    CallScope scope(m_callDepth);
    m_view.SetLimitText(limit::TakeReply(socket.ReceiveText()));
}

void RelayConnection::ClientSocket1Error(TClientSocket&, TErrorEvent, int& code)
{
    const bool background = m_callDepth == 0;
    if (background) {
        // One failure is told at a time, whoever caused it: while any
        // failure's boxes or its report are open, later background failures
        // show nothing and raise nothing.
        if (m_groupOpen || m_boxesOpen > 0) {
            code = 0;
            return;
        }
        m_groupOpen = code != 0;
    }
    // A caller's failure is never silenced: its caller must not take the
    // send for done. What the loop serves while the boxes are open is not
    // part of that call, so it counts as background.
    const int callDepth = std::exchange(m_callDepth, 0);
    ++m_boxesOpen;
    const Restore restore { m_boxesOpen, m_callDepth, callDepth };
    platform::ShowMessage(kConnectionError);
    platform::ShowMessage(kWillStop);
}

bool RelayConnection::Connected() const { return m_socket.Connected(); }

void RelayConnection::SendToRelay(std::string_view request)
{
    CallScope scope(m_callDepth);
    m_socket.SendText(request);
}

// One client's session: its bytes, the requests found in them, the replies.
#pragma once

// What a request does is the server's business; the session only frames
// requests and writes the counts it is given. A count may come later (once
// the store has committed), so the session reads no further while any reply
// is owed: replies keep their order and an unanswered client costs nothing.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>

namespace relay_server {

class Log;
class NetSocket;
enum class Repeated;
struct Request;
struct Split;

class ClientSession : public QObject {
    Q_OBJECT
public:
    // Answers one request with the free messages left; called once, now or
    // later in the loop, and does nothing once the session is gone. A plain
    // guarded pointer, not a std::function: one is made for every request,
    // and a function holding a QPointer cost an allocation each.
    class Reply {
    public:
        explicit Reply(QPointer<ClientSession> session)
            : m_session(std::move(session))
        {
        }
        void operator()(int remaining) const
        {
            if (m_session)
                m_session->Answer(remaining);
        }

    private:
        QPointer<ClientSession> m_session;
    };
    // Takes one complete request and answers it through `reply`.
    using Handler = std::function<void(const Request& request, Reply reply)>;
    // Takes a count asked for by no request.
    using CountReply = std::function<void(int remaining)>;
    // Gives the free messages left now, unasked for by any request.
    using Counter = std::function<void(CountReply reply)>;

    // `client` and `port` are the peer's, or what its balancer's PROXY header
    // said; `countKey` what it is counted by, which also keys its repeated
    // lines. Bytes already read after that header raise no readyRead: they
    // are taken once the greeting has been written.
    ClientSession(NetSocket* socket, const QHostAddress& client, const QString& countKey, quint16 port,
        std::chrono::milliseconds fragmentTimeout, Log& log, Handler handler, Counter counter, QObject* parent);
    ~ClientSession() override;

    const QHostAddress& Client() const { return m_client; }
    const QString& CountKey() const { return m_countKey; }
    // address:port, as log lines name the connection.
    const QString& Name() const { return m_name; }
    void Send(int remaining);
    // The count written last, -1 before the first.
    int LastSent() const { return m_lastSent; }
    // Writes the counter's count once the client has sent nothing for a
    // while, unless a reply has carried a count by then.
    void PushWhenQuiet();
    // Whether nothing is owed either way: no reply, no part of a request.
    bool Idle() const { return !m_closing && m_unanswered == 0 && m_buffer.isEmpty(); }
    // Since the client connected or last sent bytes.
    qint64 IdleNs() const { return m_sinceActive.nsecsElapsed(); }
    // Closes at once, dropping what waits; Closed() follows.
    void Drop();

signals:
    // The connection is over; the server may delete it.
    void Closed();

private:
    void OnReadyRead();
    void ProcessInput();
    // What waits to be written fell: reading may go on.
    void OnWritten();
    // Hands on the requests of a split, in order; `now` is when.
    void Take(const Split& split, const QElapsedTimer& now);
    void Close(Repeated kind, const QString& why);
    bool DropCutTail();
    // Writes what waits, then closes.
    void HangUp();
    void OnDisconnected();
    void Answer(int remaining);
    void AskCounter();

    NetSocket* m_socket;
    QHostAddress m_client;
    QString m_countKey;
    QString m_name; // address:port, for log lines
    Log& m_log;
    Handler m_handler;
    Counter m_counter;
    QByteArray m_buffer;
    QByteArray m_lastTaken; // the last request, when it ended a read: its message may go on
    QElapsedTimer m_lastTakenAt;
    QTimer m_fragmentTimer;
    QTimer m_abortTimer;
    QTimer m_pushTimer;
    QElapsedTimer m_sinceInput; // invalid until the client sends
    QElapsedTimer m_sinceActive;
    int m_lastSent = -1;
    int m_unanswered = 0; // requests handed on whose reply has not come
    bool m_processing = false;
    bool m_anyRequest = false; // whether a request has been taken; before it, a PROXY header is told apart
    bool m_pushPending = false;
    std::chrono::milliseconds m_fragmentTimeout;
    QPointer<ClientSession> m_self; // made once, copied into every Reply
    bool m_closing = false; // nothing more is read
    bool m_hungUp = false; // nothing more is written
    bool m_gone = false;
};

} // namespace relay_server

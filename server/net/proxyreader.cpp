#include "net/proxyreader.h"

#include "net/netsocket.h"
#include "net/proxyheader.h"

namespace relay_server {

ProxyReader::ProxyReader(NetSocket* socket, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
{
    m_socket->setParent(this);
    // Enough for any header the decoder takes, and no more until it is read.
    m_socket->setReadBufferSize(kMaxProxyHeader);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this,
        [this, timeout] { Fail(QStringLiteral("no PROXY header within %1 ms").arg(timeout.count()), false); });
    connect(m_socket, &NetSocket::readyRead, this, &ProxyReader::OnReadyRead);
    connect(m_socket, &NetSocket::disconnected, this, [this] { Fail(QStringLiteral("the peer closed"), true); });
    m_timer.start(timeout);
}

NetSocket* ProxyReader::Release()
{
    m_done = true;
    m_timer.stop();
    NetSocket* socket = m_socket;
    socket->disconnect(this);
    socket->setParent(nullptr);
    m_socket = nullptr;
    return socket;
}

// Peeked, so the bytes after the header stay in the socket for the session.
void ProxyReader::OnReadyRead()
{
    if (m_done)
        return;
    const ProxyHeader header = DecodeProxyHeader(m_socket->peek(kMaxProxyHeader));
    switch (header.outcome) {
    case ProxyHeader::Outcome::NeedMore:
        return;
    case ProxyHeader::Outcome::Invalid:
        Fail(header.reason, false);
        return;
    case ProxyHeader::Outcome::Done:
        m_socket->read(header.length);
        m_done = true;
        m_timer.stop();
        if (header.fromPeer)
            emit Read(m_socket->peerAddress(), m_socket->peerPort());
        else
            emit Read(header.source, header.sourcePort);
        return;
    }
}

void ProxyReader::Fail(const QString& why, bool byPeer)
{
    if (m_done)
        return;
    m_done = true;
    m_timer.stop();
    m_socket->disconnect(this);
    m_socket->abort();
    emit Failed(why, byPeer);
}

} // namespace relay_server

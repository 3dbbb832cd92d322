// The SMPP link in process against a loopback SMSC of the test's own that binds it and then reads nothing: the
// bytes kept for it stay under the write cap, and the submits still in the relay's buffer when the link
// drops are known not to have left; a flush sends at once.

#include "delivery/smpplink.h"

#include "smpp/pdu.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace relay_server;

namespace {

constexpr int kTimeoutMs = 10000;
constexpr qint64 kCap = 64 * 1024; // far below what the kernel buffers on loopback, so the cap is ours

// Accepts one link, answers its bind and never reads again.
class DeafSmsc {
public:
    DeafSmsc()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            m_socket = m_server.nextPendingConnection();
            m_socket->setReadBufferSize(1 << 16);
            QObject::connect(m_socket, &QTcpSocket::readyRead, [this] {
                if (m_answered)
                    return;
                smpp::StreamSplitter splitter;
                const QList<smpp::Pdu> pdus = splitter.Feed(m_socket->read(1 << 16));
                if (pdus.isEmpty())
                    return;
                m_answered = true;
                smpp::BindResp resp;
                resp.systemId = "DEAF";
                m_socket->write(smpp::EncodeBindResp(pdus.constFirst().sequence, 0, resp).value());
                // Reading nothing more from here on: the kernel's buffer fills, then the relay's.
                m_socket->setReadBufferSize(1);
            });
        });
    }
    quint16 Port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    QTcpSocket* m_socket = nullptr;
    bool m_answered = false;
};

smpp::SubmitSm Submit()
{
    smpp::SubmitSm submit;
    submit.destination = { 1, 1, "79161234567" };
    submit.shortMessage = QByteArray(140, 'x');
    return submit;
}

} // namespace

class tst_SmppLink : public QObject {
    Q_OBJECT
private slots:
    void deafSmscMeetsTheWriteCap();
    void flushedSubmitLeavesAtOnce();
};

void tst_SmppLink::deafSmscMeetsTheWriteCap()
{
    DeafSmsc smsc;
    SmppLinkSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = smsc.Port();
    settings.bind.systemId = "tarvingo";
    settings.bind.password = "s3cret";
    settings.maxUnread = kCap;
    SmppLink link(settings, smpp::BindMode::Transceiver);
    QSignalSpy bound(&link, &SmppLink::Bound);
    QSignalSpy down(&link, &SmppLink::Down);
    link.Open();
    QVERIFY(bound.wait(kTimeoutMs));

    // Submits until the link gives up, letting the loop write between them as it would.
    QList<quint32> sequences;
    QString error;
    QElapsedTimer clock;
    clock.start();
    while (down.isEmpty() && clock.elapsed() < kTimeoutMs) {
        const quint32 sequence = link.Submit(Submit(), &error);
        if (sequence == 0)
            break;
        sequences << sequence;
        QCoreApplication::processEvents();
    }
    QCOMPARE(down.size(), 1);
    QVERIFY(link.OverWriteCap());
    QVERIFY2(down.constFirst().constFirst().toString().contains(QStringLiteral("reads nothing")),
        qPrintable(down.constFirst().constFirst().toString()));
    QCOMPARE(link.Submit(Submit(), &error), 0u);

    // The first submits reached the kernel; the last, still in the relay's buffer, never left.
    QVERIFY(sequences.size() > 2);
    QVERIFY(link.Left(sequences.constFirst()));
    QVERIFY(!link.Left(sequences.constLast()));
    qsizetype left = 0;
    while (left < sequences.size() && link.Left(sequences[left]))
        ++left;
    for (qsizetype i = left; i < sequences.size(); ++i)
        QVERIFY2(!link.Left(sequences[i]), "what left the relay left in order");
    // What stayed behind is about the cap, no more.
    const qint64 pduBytes = smpp::EncodeSubmitSm(1, Submit()).value().size();
    QVERIFY2((sequences.size() - left) * pduBytes <= kCap,
        qPrintable(QStringLiteral("%1 of %2 stayed").arg(sequences.size() - left).arg(sequences.size())));
}

// A submit waits in the link's buffer until the loop turns; a flush hands
// it to the kernel at once, so a busy loop's turn does not hold it back;
// nor need what a read gave wait for the next turn to be written.
void tst_SmppLink::flushedSubmitLeavesAtOnce()
{
    DeafSmsc smsc;
    SmppLinkSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = smsc.Port();
    settings.bind.systemId = "tarvingo";
    settings.bind.password = "s3cret";
    SmppLink link(settings, smpp::BindMode::Transceiver);
    QSignalSpy bound(&link, &SmppLink::Bound);
    // What a pass over the arrived bytes gives comes before the word that it is handled.
    QStringList order;
    connect(&link, &SmppLink::Bound, this, [&order] { order << QStringLiteral("bound"); });
    connect(&link, &SmppLink::Handled, this, [&order] { order << QStringLiteral("handled"); });
    link.Open();
    QVERIFY(bound.wait(kTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList { QStringLiteral("bound"), QStringLiteral("handled") }), kTimeoutMs);
    QString error;
    const quint32 first = link.Submit(Submit(), &error);
    const quint32 second = link.Submit(Submit(), &error);
    QVERIFY2(first != 0 && second != 0, qPrintable(error));
    QVERIFY(!link.Left(first));
    link.Flush();
    QVERIFY(link.Left(first));
    QVERIFY(link.Left(second));
}

QTEST_GUILESS_MAIN(tst_SmppLink)
#include "tst_smpplink.moc"

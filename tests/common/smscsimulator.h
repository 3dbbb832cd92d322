// The test SMSC (tests/smsc, the npm smpp package) as a child process whose events a test reads.
#pragma once

#include "childprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <optional>

namespace smsc_test {

inline constexpr int kStartTimeoutMs = 10000; // node starts in well under a second; a loaded CI machine is slower
inline constexpr int kEventTimeoutMs = 5000; // every answer is local; this only bounds a test that went wrong
// The simulator stops itself after this, should the test die in a way PR_SET_PDEATHSIG misses.
inline constexpr int kSimulatorMaxRunS = 120;
// Short, so the receipt tests take a fraction of a second, and not zero, so a receipt still overtakes nothing.
inline constexpr int kReceiptDelayMs = 100;

inline const QByteArray kSystemId = "tarvingo";
inline const QByteArray kPassword = "s3cret"; // written to a file; the simulator never sees it on its command line

// Readable by its owner alone, as the relay wants a password file.
inline bool WriteFile(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile f(path);
    return f.open(mode) && f.write(bytes) == bytes.size()
        && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// One simulator process and the events it printed, each taken by a test at most once.
class Simulator {
public:
    ~Simulator() { Stop(m_process); }

    // Empty on success, else why not.
    QString Start(const QString& dir, const QStringList& extra)
    {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty())
            return QStringLiteral("node is not on PATH (./setup.sh installs it)");
        const QString smsc = QStringLiteral(TARVINGO_SMSC_DIR);
        if (!QDir(smsc + QStringLiteral("/node_modules/smpp")).exists())
            return QStringLiteral("%1/node_modules is missing (./setup.sh runs npm ci there)").arg(smsc);
        m_control = dir + QStringLiteral("/control");
        const QString passwordFile = dir + QStringLiteral("/password");
        if (!WriteFile(passwordFile, kPassword + '\n'))
            return QStringLiteral("cannot write the password file");
        m_process.setChildProcessModifier(DieWithParent);
        m_process.start(node,
            QStringList { smsc + QStringLiteral("/smsc.js"), QStringLiteral("--port"), QStringLiteral("0"),
                QStringLiteral("--system-id"), QString::fromLatin1(kSystemId), QStringLiteral("--password-file"),
                passwordFile, QStringLiteral("--control"), m_control, QStringLiteral("--receipt-delay-ms"),
                QString::number(kReceiptDelayMs), QStringLiteral("--max-run-s"), QString::number(kSimulatorMaxRunS) }
                + extra);
        QByteArray first;
        QElapsedTimer clock;
        clock.start();
        while (!first.contains('\n') && clock.elapsed() < kStartTimeoutMs
            && (m_process.state() != QProcess::NotRunning || m_process.bytesAvailable())) {
            m_process.waitForReadyRead(100);
            first += m_process.readAllStandardOutput();
        }
        const int newline = first.indexOf('\n');
        const QByteArray line = first.left(newline);
        const QByteArray prefix = "listening 127.0.0.1:";
        if (newline < 0 || !line.startsWith(prefix))
            return QStringLiteral("the simulator did not start: %1 %2")
                .arg(QString::fromUtf8(first), QString::fromUtf8(m_process.readAllStandardError()));
        m_port = line.mid(prefix.size()).toUShort();
        m_buffer = first.mid(newline + 1);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { Read(); });
        Read();
        return {};
    }

    quint16 port() const { return m_port; }
    bool running() const { return m_process.state() == QProcess::Running; }
    QByteArray errors() { return m_process.readAllStandardError(); }

    // Whatever happened before this belongs to another test.
    void Forget() { m_taken = m_events.size(); }

    // The next event of this name not yet taken, waiting for it.
    std::optional<QJsonObject> Take(const QString& name, int timeoutMs = kEventTimeoutMs)
    {
        std::optional<QJsonObject> found;
        (void)QTest::qWaitFor( // found stays empty on a timeout
            [&] {
                for (qsizetype i = m_taken; i < m_events.size(); ++i) {
                    if (m_events[i].value(QStringLiteral("event")).toString() == name) {
                        found = m_events[i];
                        m_events.remove(i);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Appends a command and waits until the simulator says it applied it.
    bool Control(const QByteArray& command)
    {
        if (!WriteFile(m_control, command + '\n', QIODevice::Append))
            return false;
        const auto applied = Take(QStringLiteral("control"));
        return applied && applied->value(QStringLiteral("command")).toString().toUtf8() == command;
    }

private:
    void Read()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_buffer.indexOf('\n')) >= 0) {
            m_events.append(QJsonDocument::fromJson(m_buffer.left(newline)).object());
            m_buffer.remove(0, newline + 1);
        }
    }

    QProcess m_process;
    QString m_control;
    quint16 m_port = 0;
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
    qsizetype m_taken = 0;
};

// A throwaway self-signed certificate for the loopback address, `base`.key and `base`.crt: it is its own CA.
inline bool MakeTestCertificate(const QString& base, QString* why)
{
    QProcess openssl;
    openssl.setChildProcessModifier(DieWithParent);
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
            QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
            base + QStringLiteral(".key"), QStringLiteral("-out"), base + QStringLiteral(".crt") });
    if (!openssl.waitForFinished(kStartTimeoutMs) || openssl.exitCode() != 0) {
        *why = QStringLiteral("openssl failed (./setup.sh installs it): %1 %2")
                   .arg(openssl.errorString(), QString::fromLocal8Bit(openssl.readAllStandardError()));
        Stop(openssl);
        return false;
    }
    return true;
}

} // namespace smsc_test

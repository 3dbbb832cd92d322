// The built relay as a child process in a directory of its own: started, waited for until it listens, stopped.
#pragma once

#ifndef TARVINGO_RELAY_BINARY
#error "a test that starts the relay defines TARVINGO_RELAY_BINARY as its path"
#endif

#include "childprocess.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <signal.h>

class RelayProcess {
public:
    // A relay that starts in well under a second; a loaded machine is slower.
    static constexpr int kStartTimeoutMs = 10000;

    RelayProcess() = default;
    // Launched at once; `program` runs the relay, or a wrapper (unshare, setpriv) that runs it.
    explicit RelayProcess(const QStringList& arguments, QString program = QStringLiteral(TARVINGO_RELAY_BINARY),
        const QProcessEnvironment& environment = {})
        : m_program(std::move(program))
    {
        Launch(arguments, environment);
    }
    ~RelayProcess() { Kill(); }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // Starts it without waiting. Unless the arguments name a store, the relay
    // gets one in the directory, so no run meets an earlier one's counts.
    // Its log goes to a file there: read while a test blocks on its own
    // clients, with no event loop to empty a pipe.
    void Launch(const QStringList& arguments, const QProcessEnvironment& environment = {})
    {
        Kill();
        m_port = 0;
        QFile::remove(LogPath());
        m_process = std::make_unique<QProcess>();
        m_process->setChildProcessModifier(DieWithParent);
        if (!environment.isEmpty())
            m_process->setProcessEnvironment(environment);
        m_process->setStandardErrorFile(LogPath());
        QStringList withStore = arguments;
        if (m_program == QLatin1String(TARVINGO_RELAY_BINARY) && !arguments.contains(QStringLiteral("--store")))
            withStore << QStringLiteral("--store") << StorePath();
        m_process->start(m_program, withStore);
    }
    // Launches it and waits until it listens; false when it stopped first or never did.
    bool Start(const QStringList& arguments, const QProcessEnvironment& environment = {})
    {
        Launch(arguments, environment);
        return Listening();
    }
    bool Listening()
    {
        return QTest::qWaitFor([this] { return Port() != 0 || !Running(); }, kStartTimeoutMs) && Port() != 0;
    }

    // The port from its start-up line, 0 until it is there.
    quint16 Port()
    {
        if (m_port == 0) {
            static const QRegularExpression listening(
                QStringLiteral("info: listening on (?:127\\.0\\.0\\.1|\\[::1\\]):(\\d+)"));
            const QRegularExpressionMatch match = listening.match(Log());
            if (match.hasMatch())
                m_port = quint16(match.captured(1).toUInt());
        }
        return m_port;
    }
    // Everything it wrote to its standard error so far.
    QString Log() const
    {
        QFile file(LogPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }
    bool Logged(const QString& part) const { return Log().contains(part); }
    int Count(const QString& part) const { return int(Log().count(part)); }

    bool Running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    QProcess& Process() { return *m_process; }
    pid_t Pid() const { return m_process ? pid_t(m_process->processId()) : 0; }

    // SIGTERM, or `signalNumber`; the exit code, -1 when it did not stop in
    // `timeoutMs` or did not exit normally (a sanitizer's report, a crash).
    int Terminate(int signalNumber = SIGTERM, int timeoutMs = 30000)
    {
        if (!Running())
            return -1;
        ::kill(Pid(), signalNumber);
        return ExitCode(timeoutMs);
    }
    // Once it stops by itself: its exit code, -1 as for Terminate().
    int ExitCode(int timeoutMs = kStartTimeoutMs)
    {
        if (Running() && !m_process->waitForFinished(timeoutMs))
            return -1;
        return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    }
    void Kill()
    {
        if (Running()) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    QString FilePath(const QString& name) const { return m_dir.filePath(name); }
    QString StorePath() const { return FilePath(QStringLiteral("store.db")); }
    QString SpoolPath() const { return FilePath(QStringLiteral("spool.tsv")); }
    QString LogPath() const { return FilePath(QStringLiteral("relay.log")); }

private:
    QString m_program = QStringLiteral(TARVINGO_RELAY_BINARY);
    QTemporaryDir m_dir; // before the process, so it outlives it
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

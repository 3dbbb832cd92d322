// Stopping on SIGINT and SIGTERM, in the event loop.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace relay_server {

// Turns SIGINT and SIGTERM into a Qt signal on the event loop (a signal
// handler may do almost nothing itself), and ignores SIGPIPE so a client
// that vanishes mid-write cannot kill the relay.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool Install();

signals:
    void Received(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace relay_server

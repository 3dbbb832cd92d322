#pragma once

#include <QString>
#include <chrono>

// Compiled-in connection settings; tests pass other values.
struct RelaySettings {
    QString address = QStringLiteral(TARVINGO_RELAY_ADDRESS);
    quint16 port = TARVINGO_RELAY_PORT;
    std::chrono::milliseconds tickInterval{5000};
};

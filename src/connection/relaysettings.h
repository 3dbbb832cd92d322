// Where the connection to the relay goes and how often it is checked.
#pragma once

#include <QString>
#include <chrono>

// The status is looked at, and a lost connection tried again, this often.
inline constexpr std::chrono::milliseconds kTickInterval { 5000 };

// The window passes the compiled-in address and port; tests pass their own.
struct RelaySettings {
    QString address;
    quint16 port = 0;
    std::chrono::milliseconds tickInterval = kTickInterval;
};

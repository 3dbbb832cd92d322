// Where the connection to the relay goes and how often it is checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The status is looked at, and a lost connection tried again, this often.
inline constexpr std::chrono::milliseconds kTickInterval { 5000 };

// The window passes the compiled-in address and port; tests pass their own.
struct RelaySettings {
    std::string address; // numeric IPv4
    std::uint16_t port = 0;
    std::chrono::milliseconds tickInterval = kTickInterval;
};

// What a window is made with: the relay it reaches and its number file, by default as compiled in.
#pragma once

#include "connection/relaysettings.h"
#include "messaging/numberbook.h"

#include <string>

// The relay's address and port as the window library was compiled for: each
// one compiles formsettings.cpp with its own.
RelaySettings CompiledRelaySettings();

struct FormSettings {
    RelaySettings relay = CompiledRelaySettings();
    std::string numberFile = NumberBook::kFileName;
};

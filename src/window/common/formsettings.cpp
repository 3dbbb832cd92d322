/*
 * Turns the build's relay address and port into a window's defaults.
 */
#include "window/common/formsettings.h"

RelaySettings CompiledRelaySettings() { return { TARVINGO_RELAY_ADDRESS, TARVINGO_RELAY_PORT, kTickInterval }; }

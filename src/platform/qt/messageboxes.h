// The real message boxes behind the seam: modal Qt boxes with one OK button.
#pragma once

namespace platform {

// Makes real boxes the default for every box the program shows; a test's
// stand-in still takes precedence.
void UseRealMessageBoxes();

} // namespace platform

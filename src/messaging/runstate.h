// RunState: the values kept for the run.
#pragma once

#include <cstdint>
#include <string>

// Values kept for the run, outside the window; none is saved.
struct RunState {
    std::string FullNumber; // "89" + the recipient field, set by each send
    std::string SelectedNumber; // the saved entry last chosen
    std::string MessageLengthText; // length of the message field
    std::string DigitCountText; // length of the recipient field; empty until it changes
    std::string OwnNumber; // taken from Edit3 by "ОК"
    std::int32_t SentCount = 0; // sends of this run, either way
};

// RunState: the values kept for the run.
#pragma once

#include <QByteArray>
#include <cstdint>

// Values kept for the run, outside the window; none is saved.
struct RunState {
    QByteArray FullNumber; // "89" + the recipient field, set by each send
    QByteArray SelectedNumber; // the saved entry last chosen
    QByteArray MessageLengthText; // length of the message field
    QByteArray DigitCountText; // length of the recipient field; empty until it changes
    QByteArray OwnNumber; // taken from Edit3 by "ОК"
    std::int32_t SentCount = 0; // sends of this run, either way
};

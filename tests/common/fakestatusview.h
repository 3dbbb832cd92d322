// The connection's status elements as plain members.
#pragma once

#include "connection/statusview.h"

#include <cstdint>
#include <string>

class FakeStatusView final : public StatusView {
public:
    bool image1Visible = false;
    bool image2Visible = false;
    bool label19Shown = false;
    std::string label19;
    std::uint32_t label19Background = 0;
    // Where the window keeps LimitText: the messaging view reads it there.
    std::string* limitText = nullptr;

    void SetImage1Visible(bool visible) override { image1Visible = visible; }
    void SetImage2Visible(bool visible) override { image2Visible = visible; }
    void ShowLabel19(const std::string& text, std::uint32_t background) override
    {
        label19 = text;
        label19Background = background;
        label19Shown = true;
    }
    void SetLimitText(const std::string& text) override { *limitText = text; }
    // What shows: the sad face lies above the smiling one.
    bool SmilingFaceShows() const { return image1Visible && !image2Visible; }
};

// The window elements that show the connection's state and the limit.
#pragma once

#include <cstdint>
#include <string>

// The elements that show the connection and the limit. Texts are
// Windows-1251 bytes, colours 0xRRGGBB.
class StatusView {
public:
    static constexpr std::uint32_t clLime = 0x00FF00;
    static constexpr std::uint32_t clYellow = 0xFFFF00;

    virtual ~StatusView() = default;
    virtual void SetImage1Visible(bool visible) = 0; // smiling face
    virtual void SetImage2Visible(bool visible) = 0; // sad face, above Image1
    virtual void ShowLabel19(const std::string& text, std::uint32_t background) = 0;
    virtual void SetLimitText(const std::string& text) = 0;
};

// The window's layout as one table: every element with its kind, place, text,
// font, colour, tab order and settings, in creation order. TForm1 builds
// itself from it and the tests read it; it needs no widgets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace layout {

// Colours as 0xRRGGBB.
inline constexpr std::uint32_t clWindowText = 0x000000;
inline constexpr std::uint32_t clBlack = 0x000000;
inline constexpr std::uint32_t clBlue = 0x0000FF;
inline constexpr std::uint32_t clGreen = 0x008000;
inline constexpr std::uint32_t clTeal = 0x008080;
inline constexpr std::uint32_t clBtnFace = 0xF0F0F0;
inline constexpr std::uint32_t clLime = 0x00FF00;

// In pixels: left, top, width, height.
struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

enum class Kind { Label, Picture, Button, Memo, Edit, List };
enum class Face { None, Smiling, Sad }; // what a picture shows

struct Font {
    const char* family = nullptr; // nullptr: the window's font
    int pixels = 0;
    bool bold = false;
    std::uint32_t colour = clWindowText;
};

struct Element {
    const char* name;
    Kind kind;
    Rect place; // in the client area; a label sizes itself to its text
    const char* text; // UTF-8
    Font font = {};
    int tabOrder = -1; // -1: not a tab stop of its own
    int maxLength = 0; // 0: no limit
    bool disabled = false;
    bool hidden = false;
    bool readOnly = false;
    std::uint32_t background = 0; // 0: none of its own
    int itemHeight = 0; // a list's entries, in pixels
    Face face = Face::None;
};

struct Window {
    const char* name;
    Rect place; // on the screen
    const char* title;
    Font font = {};
    std::uint32_t background;
};

const Window& Form();
std::span<const Element> Elements();
// The row of one element; the name must be in the table.
const Element& Find(std::string_view name);
// The rows that are tab stops, in their tab order.
std::vector<const Element*> TabStops();

} // namespace layout

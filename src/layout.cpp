#include "layout.h"

#include <algorithm>
#include <cstdlib>

namespace layout {
namespace {

constexpr Font kArial11 { "Arial", 11 };
constexpr Font kArial11Bold { "Arial", 11, true };
constexpr Font kArial13 { "Arial", 13 };
constexpr Font kArial15 { "Arial", 15 };
constexpr Font kArial16Bold { "Arial", 16, true };
constexpr Font kArial21 { "Arial", 21 };
constexpr Font kCountFont { "Arial", 11, true, clBlue }; // the length and the verdict

using enum Kind;

// In creation order: a later element lies above an earlier one where they
// overlap (Image2's sad face over Image1).
// One row per element reads as the table it is.
// clang-format off
const Element kElements[] = {
    { .name = "Label1",   .kind = Label,   .place = { 24, 32, 145, 19 },   .text = "Tarvingo to Russia", .font = kArial16Bold },
    { .name = "Label2",   .kind = Label,   .place = { 24, 64, 129, 16 },   .text = "Enter the number here", .font = kArial13 },
    { .name = "Label3",   .kind = Label,   .place = { 16, 88, 18, 19 },    .text = "+7", .font = kArial16Bold },
    { .name = "Label4",   .kind = Label,   .place = { 24, 320, 436, 17 },  .text = "Enter your message and press \"Enter\" or click on the \"Send\" button", .font = kArial15 },
    { .name = "Label5",   .kind = Label,   .place = { 24, 136, 92, 18 },   .text = "Delivery status", .font = { "Calibri", 15 } },
    { .name = "Label6",   .kind = Label,   .place = { 328, 48, 105, 16 },  .text = "Click on a number", .font = kArial13 },
    { .name = "Label7",   .kind = Label,   .place = { 328, 64, 47, 16 },   .text = "to insert", .font = kArial13 },
    { .name = "Label8",   .kind = Label,   .place = { 304, 344, 36, 14 },  .text = "Label8", .font = kCountFont },
    { .name = "Label9",   .kind = Label,   .place = { 40, 112, 3, 14 },    .text = "", .font = kCountFont },
    { .name = "Label11",  .kind = Label,   .place = { 24, 424, 336, 18 },  .text = "Enter your mobile number to sign and press OK", .font = { "Arial", 15, true } },
    { .name = "Label16",  .kind = Label,   .place = { 304, 376, 3, 14 },   .text = "", .font = { "Arial", 11, true, clGreen } },
    { .name = "Label17",  .kind = Label,   .place = { 224, 376, 65, 14 },  .text = "Limit per hour", .font = kArial11 },
    { .name = "Label18",  .kind = Label,   .place = { 336, 376, 73, 14 },  .text = "free messages", .font = kArial11 },
    { .name = "Image1",   .kind = Picture, .place = { 24, 560, 33, 33 },   .text = "", .font = {}, .hidden = true, .face = Face::Smiling },
    { .name = "Label19",  .kind = Label,   .place = { 67, 568, 3, 14 },    .text = "", .font = kArial11, .hidden = true, .background = clLime },
    { .name = "Image2",   .kind = Picture, .place = { 24, 560, 33, 33 },   .text = "", .font = {}, .hidden = true, .face = Face::Sad },
    { .name = "Label21",  .kind = Label,   .place = { 40, 88, 9, 19 },     .text = "9", .font = kArial16Bold },
    { .name = "Label10",  .kind = Label,   .place = { 176, 512, 248, 24 }, .text = "Please, donate via PayPal", .font = kArial21 },
    { .name = "Label12",  .kind = Label,   .place = { 192, 480, 215, 24 }, .text = "If you like this software", .font = { "Arial", 21, false, clTeal } },
    { .name = "Button1",  .kind = Button,  .place = { 24, 376, 137, 25 },  .text = "Send", .font = kArial11Bold, .tabOrder = 0 },
    { .name = "Memo1",    .kind = Memo,    .place = { 24, 160, 273, 145 }, .text = "Memo1", .font = {}, .tabOrder = 1 },
    { .name = "Edit2",    .kind = Edit,    .place = { 56, 88, 113, 21 },   .text = "", .font = {}, .tabOrder = 2 },
    { .name = "Edit1",    .kind = Edit,    .place = { 24, 344, 273, 21 },  .text = "Edit1", .font = {}, .tabOrder = 3, .maxLength = 120, .disabled = true },
    { .name = "ListBox1", .kind = List,    .place = { 328, 88, 137, 225 }, .text = "", .font = {}, .tabOrder = 4, .itemHeight = 13 },
    { .name = "Button2",  .kind = Button,  .place = { 200, 88, 121, 25 },  .text = "Save number", .font = { "Arial", 11, true, clBlack }, .tabOrder = 5 },
    { .name = "Button3",  .kind = Button,  .place = { 200, 120, 121, 25 }, .text = "Delete Number", .font = kArial11Bold, .tabOrder = 6 },
    { .name = "Edit3",    .kind = Edit,    .place = { 24, 448, 145, 21 },  .text = "", .font = {}, .tabOrder = 7, .maxLength = 12 },
    // The caption is the Cyrillic letters О and К.
    { .name = "Button4",  .kind = Button,  .place = { 184, 448, 73, 25 },  .text = "ОК", .font = {}, .tabOrder = 8 },
    { .name = "Edit4",    .kind = Edit,    .place = { 208, 544, 185, 32 }, .text = TARVINGO_DONATION_ADDRESS, .font = kArial21, .tabOrder = 9, .readOnly = true },
};
// clang-format on

const Window kForm { "Form1", { 379, 77, 603, 643 }, "Tarvingov0.5", { "MS Sans Serif", 11 }, clBtnFace };

} // namespace

const Window& Form() { return kForm; }

std::span<const Element> Elements() { return kElements; }

const Element& Find(std::string_view name)
{
    const auto it
        = std::find_if(std::begin(kElements), std::end(kElements), [&](const Element& e) { return name == e.name; });
    if (it == std::end(kElements))
        std::abort(); // a name the table does not hold is a programming error
    return *it;
}

std::vector<const Element*> TabStops()
{
    std::vector<const Element*> stops;
    for (const Element& row : kElements)
        if (row.tabOrder >= 0)
            stops.push_back(&row);
    std::stable_sort(stops.begin(), stops.end(), [](auto* a, auto* b) { return a->tabOrder < b->tabOrder; });
    return stops;
}

} // namespace layout

// The control id of each element: its row's place in the layout table, from 100 on.
#pragma once

#include "layout.h"

#include <algorithm>
#include <string_view>

// Ids let a tool outside the process (a test, an accessibility reader) find
// an element by its name through GetDlgItem.
inline int ControlIdOf(std::string_view name)
{
    const auto rows = layout::Elements();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const layout::Element& e) { return name == e.name; });
    return 100 + int(it - rows.begin());
}

// The program icon and the two status faces, loaded from the exe's resources.
#pragma once

#include "layout.h"
#include "resource.h"

#include <windows.h>

inline constexpr int kProgramIcon = TARVINGO_ICON_PROGRAM;

// The 32x32, 16-colour face a picture shows, transparent around it.
inline HICON FaceIcon(layout::Face face)
{
    const int id = face == layout::Face::Smiling ? TARVINGO_ICON_SMILING : TARVINGO_ICON_SAD;
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, 32, 32, 0));
}

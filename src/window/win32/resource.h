// Resource ids of the exe, shared by Project1.rc and the window.
#pragma once

#define TARVINGO_ICON_PROGRAM 1
#define TARVINGO_ICON_SMILING 2
#define TARVINGO_ICON_SAD 3

// The smiling and sad faces of the status display, and the program icon drawn from them.
#pragma once

#include <QIcon>
#include <QPixmap>

// The status pictures: 32x32, 16 colours, transparent around a yellow face.
QPixmap SmilingFace();
QPixmap SadFace();
QIcon ProgramIcon();

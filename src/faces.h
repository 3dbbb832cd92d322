#pragma once

#include <QIcon>
#include <QPixmap>

// The status pictures: 32x32, 16 colours, transparent around a yellow face.
QPixmap SmilingFace();
QPixmap SadFace();
QIcon ProgramIcon();

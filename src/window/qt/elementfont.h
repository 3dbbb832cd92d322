// How an element takes its font and colour from its row of the layout table: for the window and its plain copy.
#pragma once

#include "layout.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

inline void ApplyFont(QWidget* w, const layout::Font& font)
{
    if (font.family) {
        QFont f(QString::fromLatin1(font.family));
        f.setPixelSize(font.pixels);
        f.setBold(font.bold);
        w->setFont(f);
    }
    if (font.colour != layout::clWindowText) {
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, QColor(font.colour));
        p.setColor(QPalette::ButtonText, QColor(font.colour));
        w->setPalette(p);
    }
}

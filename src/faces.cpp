#include "faces.h"

#include <QImage>
#include <cmath>

namespace {

enum Colour : uchar { kClear = 0, kBlack = 1, kYellow = 2 };

QImage Face(bool smiling)
{
    QImage image(32, 32, QImage::Format_Indexed8);
    QList<QRgb> palette(16, qRgba(0, 0, 0, 0));
    palette[kBlack] = qRgb(0, 0, 0);
    palette[kYellow] = qRgb(255, 255, 0);
    image.setColorTable(palette);

    const double cx = 15.5;
    const double cy = 15.5;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            uchar c = kClear;
            if (d <= 13.6)
                c = kYellow;
            else if (d <= 15.4)
                c = kBlack;
            if (c == kYellow) {
                const bool eye = std::hypot(x - 10.5, y - 11.0) <= 2.1 || std::hypot(x - 20.5, y - 11.0) <= 2.1;
                // The mouth is a ring segment: below a centre above it
                // (a smile) or above a centre below it (a frown).
                const double my = smiling ? 14.0 : 29.0;
                const double m = std::hypot(x - cx, y - my);
                const bool mouth = smiling ? (m >= 7.0 && m <= 8.6 && y >= 18) : (m >= 7.0 && m <= 8.6 && y <= 23);
                if (eye || mouth)
                    c = kBlack;
            }
            image.setPixel(x, y, c);
        }
    }
    return image;
}

} // namespace

QPixmap SmilingFace() { return QPixmap::fromImage(Face(true)); }

QPixmap SadFace() { return QPixmap::fromImage(Face(false)); }

QIcon ProgramIcon()
{
    QIcon icon;
    const QImage face = Face(true);
    icon.addPixmap(QPixmap::fromImage(face));
    icon.addPixmap(QPixmap::fromImage(face.scaled(64, 64, Qt::KeepAspectRatio, Qt::FastTransformation)));
    return icon;
}

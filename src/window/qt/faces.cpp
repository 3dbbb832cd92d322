#include "faces.h"

#include <QImage>

namespace {

enum Colour : uchar { kClear = 0, kBlack = 1, kYellow = 2 };

// Whether a point dx, dy away lies within `r`. Squared distances decide as
// hypot() did (the offsets are halves and wholes, far from every radius),
// at a fraction of its cost at start-up.
bool Within(double dx, double dy, double r) { return dx * dx + dy * dy <= r * r; }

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
        uchar* line = image.scanLine(y);
        for (int x = 0; x < 32; ++x) {
            uchar c = kClear;
            if (Within(x - cx, y - cy, 13.6))
                c = kYellow;
            else if (Within(x - cx, y - cy, 15.4))
                c = kBlack;
            if (c == kYellow) {
                const bool eye = Within(x - 10.5, y - 11.0, 2.1) || Within(x - 20.5, y - 11.0, 2.1);
                // The mouth is a ring segment: below a centre above it
                // (a smile) or above a centre below it (a frown).
                const double my = smiling ? 14.0 : 29.0;
                const bool mouth
                    = !Within(x - cx, y - my, 7.0) && Within(x - cx, y - my, 8.6) && (smiling ? y >= 18 : y <= 23);
                if (eye || mouth)
                    c = kBlack;
            }
            line[x] = c;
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

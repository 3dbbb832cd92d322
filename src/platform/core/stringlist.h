// String lists kept in a text file: reading, writing and the atomic save.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

class QIODevice;

// String lists kept in a text file: Windows-1251 bytes, every entry followed
// by CR LF, an empty list a 0-byte file.
namespace stringlist {

// Line ends are CR LF, a lone CR or a lone LF (LF CR is two); a NUL ends the
// text; no entry after the final line end; a last line without one is kept.
QList<QByteArray> Parse(const QByteArray& bytes);
QByteArray Serialize(const QList<QByteArray>& entries);

// Throws EFOpenError "Cannot open file \"%s\". %s" (full path, system text;
// ErrorNumber() tells ENOENT from the rest).
QList<QByteArray> LoadFromFile(const QString& fileName);

// Replaces the file atomically (a temporary file in the same directory,
// renamed over the old one, keeping its permission bits); writes in place
// only when no temporary file can be made but the file itself is writable.
// A file with no owner write bit is never replaced. On failure the old file
// is left byte for byte, no temporary file remains, and EFCreateError
// "Cannot create file \"%s\". %s" is thrown.
void SaveToFile(const QString& fileName, const QList<QByteArray>& entries);

namespace detail {

// SaveToFile with a fault seam for tests: `wrap` wraps the device the bytes
// are written to, so a test can make the write fail half-way. The returned
// device is deleted after writing (unless it is the target) and opened for
// writing if it is not open yet.
using DeviceWrapper = std::function<QIODevice*(QIODevice* target)>;
void SaveToFile(const QString& fileName, const QList<QByteArray>& entries, const DeviceWrapper& wrap);

} // namespace detail

} // namespace stringlist

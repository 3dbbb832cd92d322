// `tarvingo-relay --status`: the store's message counts and this hour's busiest addresses, as text.
#pragma once

#include <QDateTime>
#include <QString>

namespace relay_server {

// Addresses listed as this hour's busiest.
inline constexpr int kStatusTop = 10;

// Reads the store read-only; false with `text` saying why when it cannot.
// `password` is the database's, as OpenStore takes it.
bool StatusReport(const QString& storePath, const QByteArray& password, const QDateTime& now, QString* text);

} // namespace relay_server

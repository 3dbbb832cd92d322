// Lists of networks from the command line: "10.0.0.0/8,192.168.1.7,::1/128".
#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>
#include <optional>

namespace relay_server {

class NetList {
public:
    // Comma-separated ADDRESS or ADDRESS/PREFIX entries; a bare address is
    // one host. Nothing, and why in `error`, when an entry is bad.
    static std::optional<NetList> Parse(QStringView text, QString* error);

    bool IsEmpty() const { return m_networks.isEmpty(); }
    // An IPv4 address seen through an IPv6 socket matches IPv4 entries.
    bool Contains(const QHostAddress& address) const;
    // The entries as a start-up line shows them.
    QString ToString() const;

private:
    QList<QPair<QHostAddress, int>> m_networks;
};

} // namespace relay_server

// Lists of networks from the command line: "10.0.0.0/8,192.168.1.7,::1/128".
#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>
#include <optional>

namespace relay_server {

// A numeric IPv4 address in four dotted decimals, or an IPv6 address, as
// inet_pton reads them; nothing for "0", "127.1", "2130706433", a scope id or
// a host name, which the C library's older parser and QHostAddress take.
std::optional<QHostAddress> ParseAddress(QStringView text);
// "ADDR:PORT", an IPv6 address in brackets ("[::1]:9464"); the port 0 to
// 65535 in plain digits.
std::optional<QPair<QHostAddress, quint16>> ParseAddressPort(QStringView text);
// "ADDR:PORT" as ParseAddressPort reads it: "127.0.0.1:30000", "[::]:30000".
QString HostPort(const QHostAddress& address, quint16 port);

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

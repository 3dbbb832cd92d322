// The relay's options as one table (names, value names, defaults, help), read by the parser, --help and a test.
#pragma once

#include <QList>
#include <QString>

namespace relay_server {

struct OptionSpec {
    QString name; // without "--"
    QString valueName; // empty for a switch
    QString defaultValue; // what the parser takes when the option is not given; empty for none
    QString help; // without the default, which HelpText() adds
    // What --help says when nothing is given and there is no value to show ("none", "off").
    QString absent = {};
    bool smppOnly = false; // needs --deliver smpp
};

// In the order --help lists them. The defaults come from Options' own, so
// the parser, --help and a default-made Options cannot disagree.
const QList<OptionSpec>& OptionTable();

// The option's entry in the table; null for a name it does not hold.
const OptionSpec* FindOption(const QString& name);

// The help with its default: "... (default 30000)." or "... (default: none)."
QString HelpText(const OptionSpec& spec);

} // namespace relay_server

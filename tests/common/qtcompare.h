// QCOMPARE between the rules' plain texts and the Qt tests' own types.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

#include <string>
#include <vector>

// Windows-1251 bytes and lists as the Qt tests write them.
inline QByteArray Bytes(const std::string& text) { return QByteArray::fromStdString(text); }
inline QList<QByteArray> Bytes(const std::vector<std::string>& list)
{
    QList<QByteArray> out;
    for (const std::string& entry : list)
        out.append(QByteArray::fromStdString(entry));
    return out;
}
inline std::vector<std::string> Plain(const QList<QByteArray>& list)
{
    std::vector<std::string> out;
    for (const QByteArray& entry : list)
        out.push_back(entry.toStdString());
    return out;
}

// Exact matches beat QTest's templates, so QCOMPARE(plain, qt) compares in
// Qt's type and prints both values on failure. Messages are UTF-8.
namespace QTest {

inline bool qCompare(
    const std::string& t1, const QByteArray& t2, const char* actual, const char* expected, const char* file, int line)
{
    return qCompare(Bytes(t1), t2, actual, expected, file, line);
}

inline bool qCompare(const std::vector<std::string>& t1, const QList<QByteArray>& t2, const char* actual,
    const char* expected, const char* file, int line)
{
    return qCompare(Bytes(t1), t2, actual, expected, file, line);
}

inline bool qCompare(
    const std::string& t1, const QString& t2, const char* actual, const char* expected, const char* file, int line)
{
    return qCompare(QString::fromStdString(t1), t2, actual, expected, file, line);
}

inline bool qCompare(
    const std::string& t1, const std::string& t2, const char* actual, const char* expected, const char* file, int line)
{
    return qCompare(Bytes(t1), Bytes(t2), actual, expected, file, line);
}

} // namespace QTest

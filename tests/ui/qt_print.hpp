/*
 * Lets gtest print QString, QSize and QColor through global overloads, found where these Qt types
 * are declared, and lets failure messages stream a QString; colours show their alpha first.
 */
#pragma once
// Readable gtest output for Qt values.
#include <QColor>
#include <QSize>
#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline std::ostream& operator<<(std::ostream& os, const QString& text) {
    return os << text.toStdString();
}
inline void PrintTo(const QSize& size, std::ostream* os) {
    *os << size.width() << "x" << size.height();
}
inline void PrintTo(const QColor& color, std::ostream* os) {
    *os << color.name(QColor::HexArgb).toStdString();
}

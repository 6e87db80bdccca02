/*
 * Quotes values so that empty text and outer spaces stay visible.
 */
#include "tests/support/printers.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it must live in Qt's namespace.
QT_BEGIN_NAMESPACE
void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

void PrintTo(const QByteArray &bytes, std::ostream *out) {
    *out << '"' << bytes.toStdString() << "\" (" << bytes.size() << " bytes)";
}
QT_END_NAMESPACE

#pragma once
// GoogleTest printers for Qt types, so that failed expectations show readable text.

#include <QByteArray>
#include <QString>
#include <ostream>

QT_BEGIN_NAMESPACE
void PrintTo(const QString &text, std::ostream *out);
void PrintTo(const QByteArray &bytes, std::ostream *out);
QT_END_NAMESPACE

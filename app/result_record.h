#pragma once
// The result record "result.json" that a run leaves in its job directory after a transaction has run:
//
//     {
//         "message": "<the transaction's message, \"\" when it set none>",
//         "success": true|false
//     }
//
// UTF-8, members in ascending order, four-space indentation, a line feed after every line; characters
// outside ASCII are written as they are, quotation mark, backslash and control characters are escaped.

#include <QByteArray>
#include <QString>

namespace updater {

QByteArray resultRecordBytes(bool success, const QString &message);

} // namespace updater

/*
 * Turns an outcome into the record's bytes without touching the disk; QJsonObject orders members
 * by key, whatever order they are given in.
 */
#include "app/result_record.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace updater {

QByteArray resultRecordBytes(bool success, const QString &message) {
    const QJsonObject record{{QLatin1StringView("message"), message},
                             {QLatin1StringView("success"), success}};
    return QJsonDocument(record).toJson(QJsonDocument::Indented);
}

} // namespace updater

/*
 * Ends a verb by writing its problems or its result in the chosen format and returning the
 * matching exit code.
 */
#include "publish/verb_report.h"

#include "publish/publish_tool.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace updater {

int VerbReport::refuse() {
    if (json) {
        QJsonArray list;
        // "file" also carries option names, such as "--days", as the problems do.
        for (const ReleaseProblem &problem : problems)
            list.append(
                QJsonObject{{QStringLiteral("file"), problem.file}, {QStringLiteral("rule"), problem.rule}});
        out << QJsonDocument(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("problems"), list}})
                   .toJson(QJsonDocument::Indented);
    } else {
        for (const ReleaseProblem &problem : problems)
            err << problemLine(problem) << '\n';
    }
    return kPublishRefused;
}

int VerbReport::done(QJsonObject result, const QString &text) {
    if (json) {
        // insert replaces a member of the same name, so these two win over whatever the verb put
        // in result.
        result.insert(QStringLiteral("ok"), true);
        result.insert(QStringLiteral("problems"), QJsonArray());
        out << QJsonDocument(result).toJson(QJsonDocument::Indented);
    } else {
        out << text;
    }
    return kPublishDone;
}

} // namespace updater

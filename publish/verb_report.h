#pragma once
// What one verb of the publisher's tool reports: every problem it found, each naming a file or an option
// and the rule, or its result; as text (problems on standard error, one line each) or, under --json, as
// one JSON object on standard output ("ok", "problems" and the verb's own members).

#include "publish/release_check.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTextStream>

namespace updater {

struct VerbReport {
    QTextStream &out;
    QTextStream &err;
    bool terminal = false; // err is a terminal: long steps draw a progress line there
    bool json = false;
    QList<ReleaseProblem> problems;

    void problem(const QString &file, const QString &rule) { problems.append({file, rule}); }
    void addProblems(const QList<ReleaseProblem> &more) { problems.append(more); }

    // Where a progress line may be drawn: nowhere under --json or without a terminal.
    QTextStream *progressStream() const { return terminal && !json ? &err : nullptr; }

    // Reports every problem found; the verb's exit code.
    int refuse();
    // Reports success: result under --json, else text on standard output; the verb's exit code.
    int done(QJsonObject result, const QString &text);
};

} // namespace updater

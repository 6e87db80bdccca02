#include "publish/publish_tool.h"

#include "publish/verb_options.h"
#include "publish/verb_table.h"
#include "publish/verbs.h"

#include <QCommandLineParser>

#include <algorithm>

namespace updater {

const QString kOptionMissing = QStringLiteral("%1: option --%2 is missing");
const QString kWrongArguments = QStringLiteral("%1: expects %2, got %3 argument(s)");
const QString kUnknownVerb = QStringLiteral("unknown verb \"%1\"");

namespace {

const QString kGeneralUsage = QStringLiteral(
    "usage: orvane-publish <verb> [options] [arguments]\n"
    "verbs: keygen, public-key, sign-tree, package, delta, offer, release, rollout, verify-tree, "
    "verify-package, verify-delta, verify-offer, inspect\n"
    "'orvane-publish <verb> --help' describes a verb. Exit codes: 0 done, 1 refused (with every reason), "
    "2 command line not understood.\n");
const QString kSeeHelp = QStringLiteral("see 'orvane-publish %1 --help'");
const QString kNoArguments = QStringLiteral("no arguments");

const QList<Verb> &verbs() {
    static const QList<Verb> table{
        keygenVerb(),     publicKeyVerb(),  signTreeVerb(),      packageVerb(),     deltaVerb(),
        offerVerb(),      releaseVerb(),    rolloutVerb(),       verifyTreeVerb(),  verifyPackageVerb(),
        verifyDeltaVerb(), verifyOfferVerb(), inspectVerb(),
    };
    return table;
}

// Used for command lines that cannot be run at all, before a Run exists. It writes plain text to
// err even if --json was given, and its exit code differs from a refusal, so a script can tell a
// typing mistake from a rejected release.
int usageError(QTextStream &err, const Verb &verb, const QString &sentence) {
    err << sentence << '\n' << verbUsage(verb) << kSeeHelp.arg(QLatin1StringView(verb.name)) << '\n';
    return kPublishUsage;
}

} // namespace

int runPublishTool(const QStringList &arguments, QTextStream &out, QTextStream &err, bool errIsTerminal) {
    if (arguments.isEmpty()) {
        err << kGeneralUsage;
        return kPublishUsage;
    }
    const QString name = arguments.first();
    if (name == QLatin1StringView("--help") || name == QLatin1StringView("help")) {
        out << kGeneralUsage;
        return kPublishDone;
    }
    const auto verb = std::find_if(verbs().cbegin(), verbs().cend(), [&](const Verb &candidate) {
        return name == QLatin1StringView(candidate.name);
    });
    if (verb == verbs().cend()) {
        err << kUnknownVerb.arg(name) << '\n' << kGeneralUsage;
        return kPublishUsage;
    }

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringLiteral("help"));
    parser.addOption(help);
    bool hasJson = false;
    for (const OptionSpec &option : verb->options) {
        QCommandLineOption parsed(QString::fromLatin1(option.name));
        if (option.valueName) parsed.setValueName(QString::fromLatin1(option.valueName));
        if (option.defaultValue) parsed.setDefaultValue(QString::fromLatin1(option.defaultValue));
        parser.addOption(parsed);
        hasJson = hasJson || qstrcmp(option.name, kJsonOptionName) == 0;
    }
    if (!parser.parse(QStringList{QStringLiteral("orvane-publish")} + arguments.mid(1)))
        return usageError(err, *verb, QLatin1StringView(verb->name) + QStringLiteral(": ") + parser.errorText());
    if (parser.isSet(help)) {
        out << verbHelp(*verb);
        return kPublishDone;
    }
    for (const char *required : verb->required)
        if (!parser.isSet(QString::fromLatin1(required)))
            return usageError(err, *verb,
                              kOptionMissing.arg(QLatin1StringView(verb->name), QLatin1StringView(required)));
    const qsizetype count = parser.positionalArguments().size();
    if (count != verb->argumentCount)
        return usageError(err, *verb,
                          kWrongArguments
                              .arg(QLatin1StringView(verb->name),
                                   verb->argumentCount > 0 ? QString::fromLatin1(verb->arguments) : kNoArguments)
                              .arg(count));

    VerbReport report{out, err, errIsTerminal, false, {}};
    report.json = hasJson && parser.isSet(QString::fromLatin1(kJsonOptionName));
    return verb->run(parser, report);
}

} // namespace updater

/*
 * Builds a verb's usage line and help from its table row, so both list the options in declared
 * order. verbHelp opens with the line from verbUsage, and both write an option through optionText.
 */
#include "publish/verb_table.h"

namespace updater {

namespace {

const QString kUsagePrefix = QStringLiteral("usage: orvane-publish ");
const QString kOptionsHeading = QStringLiteral("\n\noptions:\n");
const QString kDefaultNote = QStringLiteral(" (default %1)");
const QString kHelpOption = QStringLiteral("this text");
const QString kExampleHeading = QStringLiteral("\nexample:\n  ");
const QString kExitCodes = QStringLiteral("\n\nexit codes: 0 done, 1 refused (every reason is printed), 2 usage\n");

// "--name" and, for a value option, " <value>".
QString optionText(const OptionSpec &option) {
    QString text = QStringLiteral("--") + QLatin1StringView(option.name);
    if (option.valueName) text += QStringLiteral(" <") + QLatin1StringView(option.valueName) + u'>';
    return text;
}

} // namespace

QString verbUsage(const Verb &verb) {
    QString line = kUsagePrefix + QLatin1StringView(verb.name);
    for (const OptionSpec &option : verb.options) {
        const bool required = verb.required.contains(option.name);
        const QString text = optionText(option);
        line += u' ' + (required ? text : u'[' + text + u']');
    }
    // Without positional arguments the text is empty, and adding it would leave a space at the end
    // of the line.
    if (verb.argumentCount > 0) line += u' ' + QLatin1StringView(verb.arguments);
    return line + u'\n';
}

QString verbHelp(const Verb &verb) {
    QString text = verbUsage(verb) + u'\n' + QLatin1StringView(verb.about) + kOptionsHeading;
    for (const OptionSpec &option : verb.options) {
        // The negative width pads on the right to 28 columns. Longer text is not cut:
        // "--next-public-key <public-key.b64>" has 34 characters and pushes its help six columns
        // right.
        text += QStringLiteral("  %1  %2").arg(optionText(option), -28).arg(QLatin1StringView(option.help));
        if (option.defaultValue) text += kDefaultNote.arg(QLatin1StringView(option.defaultValue));
        text += u'\n';
    }
    // Added by hand, since the loop shows only what the verb itself declares.
    text += QStringLiteral("  %1  %2\n").arg(QStringLiteral("--help"), -28).arg(kHelpOption);
    return text + kExampleHeading + QLatin1StringView(verb.example) + kExitCodes;
}

} // namespace updater

#pragma once
// The verb table of the publisher's tool. Each verb declares its options once, each bound to a field of
// the verb's own options struct; parsing the command line fills that struct, so a verb's body reads typed
// fields and never an option by its name. The same declarations give the verb's usage line and --help.
// Options that several verbs share are declared once as a group (a struct of their own and its fields,
// publish/verb_options.h) and placed into a verb's struct with within().

#include "publish/verb_report.h"

#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace updater {

struct OptionSpec {
    const char *name;
    const char *valueName; // nullptr for a flag
    const char *help;
    const char *defaultValue = nullptr;
};

// What the command line gave for one option: whether it was given, and its values (the default alone
// when it was not given and has one).
struct OptionValue {
    bool set = false;
    QStringList values;
};

// One option of a verb and the field of the verb's Options that it fills. An empty store marks an option
// the tool itself reads (--json).
template <typename Options> struct OptionField {
    OptionSpec spec;
    std::function<void(Options &, const OptionValue &)> store;
};

// A value option read as its last value (or its default; empty when neither).
template <typename Options> OptionField<Options> option(const OptionSpec &spec, QString Options::*field) {
    return {spec, [field](Options &options, const OptionValue &value) {
                options.*field = value.values.isEmpty() ? QString() : value.values.last();
            }};
}

// A value option that may be left out: empty then, even when it has a default.
template <typename Options>
OptionField<Options> option(const OptionSpec &spec, std::optional<QString> Options::*field) {
    return {spec, [field](Options &options, const OptionValue &value) {
                if (value.set) options.*field = value.values.last();
            }};
}

// A repeatable option: every value, in the order given.
template <typename Options> OptionField<Options> option(const OptionSpec &spec, QStringList Options::*field) {
    return {spec, [field](Options &options, const OptionValue &value) { options.*field = value.values; }};
}

// A flag: whether it was given.
template <typename Options> OptionField<Options> option(const OptionSpec &spec, bool Options::*field) {
    return {spec, [field](Options &options, const OptionValue &value) { options.*field = value.set; }};
}

// An option the tool reads itself rather than the verb.
template <typename Options> OptionField<Options> toolOption(const OptionSpec &spec) {
    return {spec, {}};
}

// The fields of a shared group, placed at the member group of a verb's Options.
template <typename Options, typename Group>
QList<OptionField<Options>> within(Group Options::*group, const QList<OptionField<Group>> &fields) {
    QList<OptionField<Options>> placed;
    for (const OptionField<Group> &field : fields)
        placed.append({field.spec, [group, store = field.store](Options &options, const OptionValue &value) {
                           store(options.*group, value);
                       }});
    return placed;
}

// The fields of several lists, in order.
template <typename Options>
QList<OptionField<Options>> fields(std::initializer_list<QList<OptionField<Options>>> lists) {
    QList<OptionField<Options>> all;
    for (const QList<OptionField<Options>> &list : lists) all.append(list);
    return all;
}

struct Verb {
    const char *name;
    const char *arguments; // the positional arguments, as shown
    const char *about;
    const char *example;
    QList<OptionSpec> options;
    QList<const char *> required; // options that must be given, checked in this order
    qsizetype argumentCount = 0;
    // Fills the verb's options from the parsed command line and runs the verb.
    std::function<int(const QCommandLineParser &, VerbReport &)> run;
};

// The words that describe a verb in its usage line and --help.
struct VerbText {
    const char *name;
    const char *arguments; // the positional arguments, as shown ("" for none)
    const char *about;
    const char *example;
};

// A verb whose body takes its Options, filled from fields and from the positional arguments in order.
template <typename Options>
Verb makeVerb(const VerbText &text, const QList<OptionField<Options>> &fields,
              const QList<QString Options::*> &arguments, const QList<const char *> &required,
              int (*body)(const Options &, VerbReport &)) {
    Verb verb{text.name, text.arguments, text.about, text.example, {}, required, arguments.size(), {}};
    for (const OptionField<Options> &field : fields) verb.options.append(field.spec);
    verb.run = [fields, arguments, body](const QCommandLineParser &parser, VerbReport &report) {
        Options options;
        for (const OptionField<Options> &field : fields) {
            if (!field.store) continue;
            const QString name = QString::fromLatin1(field.spec.name);
            field.store(options, {parser.isSet(name), parser.values(name)});
        }
        const QStringList given = parser.positionalArguments();
        for (qsizetype i = 0; i < arguments.size(); ++i) options.*(arguments.at(i)) = given.at(i);
        return body(options, report);
    };
    return verb;
}

// The verb's usage line and its whole --help text.
QString verbUsage(const Verb &verb);
QString verbHelp(const Verb &verb);

} // namespace updater

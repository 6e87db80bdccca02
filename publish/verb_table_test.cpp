// The verb table fills a verb's typed options from the command line as its fields declare them.
#include "publish/verb_table.h"

#include "tests/support/printers.h"

#include <gtest/gtest.h>

#include <optional>

namespace updater {
namespace {

// Plays the part of an option group shared by verbs; within() places its field inside Options.
struct Group {
    std::optional<QString> inner;
};

// Has a field for each kind that option() accepts, plus a group and two positional arguments.
// defaulted and maybeDefaulted both declare a default, to show that only the plain QString takes
// it.
struct Options {
    QString text;
    QString defaulted;
    std::optional<QString> maybe;
    std::optional<QString> maybeDefaulted;
    QStringList many;
    bool flag = false;
    Group group;
    QString first;
    QString second;
};

// makeVerb takes the body as a plain function pointer, which cannot capture, so the options reach
// the tests through this global. Each run overwrites it.
Options lastReceived; // what the sample verb's body was given

int body(const Options &options, VerbReport &) {
    lastReceived = options;
    // None of the exit codes the help lists (0 to 2), so runVerb can tell that the body's own
    // value came back.
    return 7;
}

// Parses arguments as the tool does and runs the verb.
void runVerb(const Verb &verb, const QStringList &arguments) {
    // The parser is built from verb.options, so the test also covers that makeVerb copied each
    // spec.
    QCommandLineParser parser;
    for (const OptionSpec &spec : verb.options) {
        QCommandLineOption option(QString::fromLatin1(spec.name));
        // The value name is what makes Qt expect a value; without one the option is a flag.
        if (spec.valueName) option.setValueName(QString::fromLatin1(spec.valueName));
        // With this set, values() returns the default for an option that was not given, while
        // isSet() stays false.
        if (spec.defaultValue) option.setDefaultValue(QString::fromLatin1(spec.defaultValue));
        parser.addOption(option);
    }
    // Qt takes the first element as the program name and does not parse it.
    EXPECT_TRUE(parser.parse(QStringList{QStringLiteral("tool")} + arguments)) << parser.errorText().toStdString();
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    // The streams write to local strings, so nothing a body reports would reach the console.
    VerbReport report{outStream, errStream, false, false, {}};
    EXPECT_EQ(verb.run(parser, report), 7);
}

Verb sampleVerb() {
    using O = Options;
    // The three lists are joined in order: the verb's own options, the group, then --json, whose
    // empty store makes the run skip it.
    return makeVerb<O>({"sample", "<first> <second>", "about", "example"},
                       fields<O>({{option({"text", "t", "text"}, &O::text),
                                   option({"defaulted", "d", "with a default", "30"}, &O::defaulted),
                                   option({"maybe", "m", "optional"}, &O::maybe),
                                   option({"maybe-defaulted", "m", "optional with a default", "5"}, &O::maybeDefaulted),
                                   option({"many", "v", "repeatable"}, &O::many),
                                   option({"flag", nullptr, "a flag"}, &O::flag)},
                                  within(&O::group, QList<OptionField<Group>>{option({"inner", "i", "in a group"},
                                                                                      &Group::inner)}),
                                  {toolOption<O>({"json", nullptr, "the tool's"})}}),
                       {&O::first, &O::second}, {"text"}, body);
}

TEST(VerbTable, FillsEachFieldAsItsKindReadsTheCommandLine) {
    const Verb verb = sampleVerb();
    EXPECT_EQ(verb.argumentCount, 2);
    // Six options of its own, one from the group and --json, which counts although it fills no
    // field.
    EXPECT_EQ(verb.options.size(), 8);

    // --flag and --json take no value, so "--inner" is still read as an option, and "one" and
    // "two" stay positional.
    runVerb(verb,
            {QStringLiteral("--text"), QStringLiteral("a"), QStringLiteral("--text"), QStringLiteral("b"),
            QStringLiteral("--maybe"), QStringLiteral(""), QStringLiteral("--many"), QStringLiteral("x"),
            QStringLiteral("--many"), QStringLiteral("y"), QStringLiteral("--flag"), QStringLiteral("--inner"),
            QStringLiteral("g"), QStringLiteral("--json"), QStringLiteral("one"), QStringLiteral("two")});
    EXPECT_EQ(lastReceived.text, QStringLiteral("b")); // the last value given
    EXPECT_EQ(lastReceived.defaulted, QStringLiteral("30"));
    ASSERT_TRUE(lastReceived.maybe.has_value()); // given, even empty
    // In Qt a null QString equals an empty one.
    EXPECT_EQ(*lastReceived.maybe, QString());
    EXPECT_FALSE(lastReceived.maybeDefaulted.has_value()); // a default does not make it given
    EXPECT_EQ(lastReceived.many, (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_TRUE(lastReceived.flag);
    EXPECT_EQ(lastReceived.group.inner, std::optional<QString>(QStringLiteral("g")));
    EXPECT_EQ(lastReceived.first, QStringLiteral("one"));
    EXPECT_EQ(lastReceived.second, QStringLiteral("two"));

    // verb.run starts from a fresh Options each time, so nothing given in the first run may show
    // up here.
    runVerb(verb, {QStringLiteral("--text"), QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("2")});
    EXPECT_FALSE(lastReceived.maybe.has_value());
    EXPECT_TRUE(lastReceived.many.isEmpty());
    EXPECT_FALSE(lastReceived.flag);
    EXPECT_FALSE(lastReceived.group.inner.has_value());
}

TEST(VerbTable, UsageNamesRequiredOptionsPlainAndTheOthersInBrackets) {
    // The whole line is compared, so spacing, option order and the closing line break count too.
    EXPECT_EQ(verbUsage(sampleVerb()),
              QStringLiteral("usage: orvane-publish sample --text <t> [--defaulted <d>] [--maybe <m>] "
                             "[--maybe-defaulted <m>] [--many <v>] [--flag] [--inner <i>] [--json] <first> <second>\n"));
    EXPECT_TRUE(verbHelp(sampleVerb()).contains(QStringLiteral("with a default (default 30)")));
}

} // namespace
} // namespace updater

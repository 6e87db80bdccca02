#include "trust/version.h"

#include "tests/support/printers.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

struct GrammarCase {
    const char *name;
    QString text;
    bool valid;
};

TEST(Version, Grammar) {
    const GrammarCase cases[] = {
        {"two components", QStringLiteral("1.2"), true},
        {"three components", QStringLiteral("1.2.3"), true},
        {"four components", QStringLiteral("1.2.3.4"), true},
        {"six-digit components", QStringLiteral("999999.000000"), true},
        {"leading zeros", QStringLiteral("01.002"), true},
        {"one final line feed", QStringLiteral("1.2\n"), true},
        {"one component", QStringLiteral("1"), false},
        {"five components", QStringLiteral("1.2.3.4.5"), false},
        {"seven-digit component", QStringLiteral("1.1234567"), false},
        {"empty component", QStringLiteral("1..2"), false},
        {"leading dot", QStringLiteral(".1.2"), false},
        {"trailing dot", QStringLiteral("1.2."), false},
        {"leading v", QStringLiteral("v1.2"), false},
        {"suffix", QStringLiteral("1.2-beta"), false},
        {"full-width digits", QStringLiteral("\uFF11.\uFF12"), false},
        {"arabic-indic digits", QStringLiteral("\u0661.\u0662"), false},
        {"empty text", QString(), false},
        {"two final line feeds", QStringLiteral("1.2\n\n"), false},
        {"final carriage return and line feed", QStringLiteral("1.2\r\n"), false},
        {"leading line feed", QStringLiteral("\n1.2"), false},
        {"final space", QStringLiteral("1.2 "), false},
        {"final tab", QStringLiteral("1.2\t"), false},
        {"leading space", QStringLiteral(" 1.2"), false},
        {"sign", QStringLiteral("+1.2"), false},
    };
    for (const GrammarCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidVersion(c.text), c.valid);
        // Validity can equally be asked by comparing with "0.0".
        EXPECT_EQ(compareVersions(c.text, QStringLiteral("0.0")) != -2, c.valid);
    }
}

struct OrderCase {
    const char *name;
    QString a;
    QString b;
    int expected;
};

TEST(Version, Ordering) {
    const OrderCase cases[] = {
        {"components compare as numbers, not text", QStringLiteral("1.10"), QStringLiteral("1.9"), 1},
        {"first component as a number", QStringLiteral("2.0"), QStringLiteral("10.0"), -1},
        {"missing trailing components count as zero", QStringLiteral("1.2"), QStringLiteral("1.2.0.0"), 0},
        {"leading zeros do not count", QStringLiteral("01.002"), QStringLiteral("1.2"), 0},
        {"a longer version with a non-zero tail is higher", QStringLiteral("1.2.0.1"), QStringLiteral("1.2"),
         1},
        {"the last of four components decides", QStringLiteral("1.2.3.4"), QStringLiteral("1.2.3.5"), -1},
        {"six-digit components", QStringLiteral("999999.0"), QStringLiteral("99999.999999"), 1},
        {"equal", QStringLiteral("3.4.5"), QStringLiteral("3.4.5"), 0},
        {"final line feed leaves the value alone", QStringLiteral("1.2\n"), QStringLiteral("1.2"), 0},
        {"final line feed on the deciding component", QStringLiteral("1.3\n"), QStringLiteral("1.2"), 1},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected);
    }
}

TEST(Version, InvalidSideGivesMinusTwo) {
    const OrderCase cases[] = {
        {"invalid second", QStringLiteral("1.2"), QStringLiteral("x"), -2},
        {"invalid first", QStringLiteral("x"), QStringLiteral("1.2"), -2},
        {"both invalid", QStringLiteral("1"), QStringLiteral("2"), -2},
        {"second with two final line feeds", QStringLiteral("9.9"), QStringLiteral("1.2\n\n"), -2},
        {"first empty", QString(), QStringLiteral("0.0"), -2},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
    }
}

} // namespace
} // namespace updater

#include "trust/update_source.h"

#include "tests/support/printers.h"

#include <gtest/gtest.h>

#include <optional>

namespace updater {
namespace {


// Raw JSON text of each member, so that a case can write a number as 1.0 or leave a member out
// (std::nullopt).
struct SourceFields {
    std::optional<QByteArray> schema = QByteArray("1");
    std::optional<QByteArray> channel = QByteArray(R"("stable-no-warmup")");
    std::optional<QByteArray> feedUrl = QByteArray(R"("https://updates.example.com/feed.json")");
    std::optional<QByteArray> allowedHosts = QByteArray(R"(["updates.example.com", "cdn.example.com"])");
};

QByteArray sourceText(const SourceFields &fields) {
    QByteArrayList members;
    const auto add = [&](const char *name, const std::optional<QByteArray> &value) {
        if (value) members.append(QByteArray("\"") + name + "\": " + *value);
    };
    add("schema", fields.schema);
    add("channel", fields.channel);
    add("feedUrl", fields.feedUrl);
    add("allowedHosts", fields.allowedHosts);
    return "{" + members.join(", ") + "}";
}

// A JSON array of `count` distinct valid host names, the feed's host first.
QByteArray hostArray(int count) {
    QByteArrayList hosts{QByteArray(R"("updates.example.com")")};
    for (int i = 1; i < count; ++i)
        hosts.append("\"mirror" + QByteArray::number(i) + ".example.com\"");
    return "[" + hosts.join(", ") + "]";
}

QByteArray quoted(const QByteArray &text) {
    return "\"" + text + "\"";
}

// The sentence the user sees for each rule.
QString sentenceOf(SourceRefusal rule) {
    switch (rule) {
    case SourceRefusal::None:
        return {};
    case SourceRefusal::SchemaUnknown:
    case SourceRefusal::ChannelMismatch:
        return kSourceInvalid;
    case SourceRefusal::HostMalformed:
        return kSourceHostListInvalid;
    case SourceRefusal::NotConfigured:
        return kSourceNotConfigured;
    case SourceRefusal::TooManyHosts:
    case SourceRefusal::FeedNotAllowed:
        return kSourceNotAllowedHttps;
    }
    return QStringLiteral("(no such rule)");
}

struct SourceCase {
    const char *name;
    QByteArray text;
    SourceRefusal rule; // None: accepted
};

TEST(UpdateSource, MemberRules) {
    // 251 characters in labels short enough for the URL parser: four of 61 letters, then "bc.".
    const QByteArray longHost = QByteArray(61, 'a').append('.').repeated(4) + "bc.";
    ASSERT_EQ(longHost.size(), 251);
    const SourceCase cases[] = {
        {"all members valid", sourceText({}), SourceRefusal::None},
        {"schema written as 1.0", sourceText({.schema = "1.0"}), SourceRefusal::None},
        {"schema 2", sourceText({.schema = "2"}), SourceRefusal::SchemaUnknown},
        {"schema as the text \"1\"", sourceText({.schema = R"("1")"}), SourceRefusal::SchemaUnknown},
        {"schema 1.5", sourceText({.schema = "1.5"}), SourceRefusal::SchemaUnknown},
        {"schema absent", sourceText({.schema = std::nullopt}), SourceRefusal::SchemaUnknown},
        {"schema true", sourceText({.schema = "true"}), SourceRefusal::SchemaUnknown},
        {"channel differs in letter case", sourceText({.channel = R"("Stable-No-Warmup")"}),
         SourceRefusal::ChannelMismatch},
        {"channel absent", sourceText({.channel = std::nullopt}), SourceRefusal::ChannelMismatch},
        {"channel not a string", sourceText({.channel = "1"}), SourceRefusal::ChannelMismatch},
        {"text that is not JSON", "schema=1", SourceRefusal::SchemaUnknown},
        {"top level is an array", "[" + sourceText({}) + "]", SourceRefusal::SchemaUnknown},
        {"host with two dots in a row",
         sourceText({.allowedHosts = R"(["updates.example.com", "a..example.com"])"}),
         SourceRefusal::HostMalformed},
        {"host with a leading dot", sourceText({.allowedHosts = R"([".example.com"])"}),
         SourceRefusal::HostMalformed},
        {"host with a leading hyphen", sourceText({.allowedHosts = R"(["-example.com"])"}),
         SourceRefusal::HostMalformed},
        {"host with an underscore", sourceText({.allowedHosts = R"(["up_dates.example.com"])"}),
         SourceRefusal::HostMalformed},
        {"host with a port", sourceText({.allowedHosts = R"(["updates.example.com:443"])"}),
         SourceRefusal::HostMalformed},
        {"host with a space", sourceText({.allowedHosts = R"(["updates .example.com"])"}),
         SourceRefusal::HostMalformed},
        {"host of 252 characters", sourceText({.allowedHosts = "[" + quoted("a" + longHost) + "]"}),
         SourceRefusal::HostMalformed},
        {"empty host", sourceText({.allowedHosts = R"(["updates.example.com", ""])"}),
         SourceRefusal::HostMalformed},
        {"host that is not a string", sourceText({.allowedHosts = R"(["updates.example.com", 42])"}),
         SourceRefusal::HostMalformed},
        {"host with two final line feeds", sourceText({.allowedHosts = R"(["updates.example.com\n\n"])"}),
         SourceRefusal::HostMalformed},
        {"non-ASCII host", sourceText({.allowedHosts = R"(["bücher.example.com"])"}),
         SourceRefusal::HostMalformed},
        {"bad host reported before a missing feed URL",
         sourceText({.feedUrl = std::nullopt, .allowedHosts = R"(["a..b"])"}), SourceRefusal::HostMalformed},
        {"bad host reported before too many hosts",
         sourceText({.allowedHosts = hostArray(17).chopped(1) + R"(, "_"])"}), SourceRefusal::HostMalformed},
        {"feed URL absent", sourceText({.feedUrl = std::nullopt}), SourceRefusal::NotConfigured},
        {"feed URL empty", sourceText({.feedUrl = R"("")"}), SourceRefusal::NotConfigured},
        {"feed URL not a string", sourceText({.feedUrl = "5"}), SourceRefusal::NotConfigured},
        {"feed URL absent and no hosts", sourceText({.feedUrl = std::nullopt, .allowedHosts = std::nullopt}),
         SourceRefusal::NotConfigured},
        {"sixteen hosts", sourceText({.allowedHosts = hostArray(16)}), SourceRefusal::None},
        {"seventeen hosts, feed host among them", sourceText({.allowedHosts = hostArray(17)}),
         SourceRefusal::TooManyHosts},
        {"sixteen hosts plus a duplicate",
         sourceText({.allowedHosts = hostArray(16).chopped(1) + R"(, "updates.example.com"])"}),
         SourceRefusal::TooManyHosts},
        {"host of 251 characters ending in a dot",
         sourceText(
             {.feedUrl = quoted("https://" + longHost + "/"), .allowedHosts = "[" + quoted(longHost) + "]"}),
         SourceRefusal::None},
        {"host entries ending in a hyphen or a dot",
         sourceText({.allowedHosts = R"(["updates.example.com", "mirror-", "mirror."])"}),
         SourceRefusal::None},
        {"hosts empty", sourceText({.allowedHosts = "[]"}), SourceRefusal::FeedNotAllowed},
        {"hosts absent", sourceText({.allowedHosts = std::nullopt}), SourceRefusal::FeedNotAllowed},
        {"hosts not an array", sourceText({.allowedHosts = R"("updates.example.com")"}),
         SourceRefusal::FeedNotAllowed},
        {"feed host not allowed", sourceText({.feedUrl = R"("https://evil.example.net/feed.json")"}),
         SourceRefusal::FeedNotAllowed},
        {"feed over http", sourceText({.feedUrl = R"("http://updates.example.com/feed.json")"}),
         SourceRefusal::FeedNotAllowed},
        {"feed on another port", sourceText({.feedUrl = R"("https://updates.example.com:8443/feed.json")"}),
         SourceRefusal::FeedNotAllowed},
        {"feed with a query", sourceText({.feedUrl = R"("https://updates.example.com/feed.json?ch=1")"}),
         SourceRefusal::None},
        {"allowed host with one final line feed never equals a URL host",
         sourceText({.allowedHosts = R"(["updates.example.com\n"])"}), SourceRefusal::FeedNotAllowed},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.text.toStdString());
        UpdateSource source;
        QString message;
        SourceRefusal rule = SourceRefusal::None;
        EXPECT_EQ(loadUpdateSource(c.text, source, &rule, &message), c.rule == SourceRefusal::None);
        EXPECT_EQ(rule, c.rule);
        EXPECT_EQ(message, sentenceOf(c.rule));
    }
}

TEST(UpdateSource, AcceptedSourceIsLowerCasedInOrderWithDuplicates) {
    const QByteArray text = sourceText({
        .feedUrl = R"("https://Updates.EXAMPLE.com/feed.json")",
        .allowedHosts = R"(["CDN.Example.com", "UPDATES.example.COM", "cdn.example.com"])",
    });
    UpdateSource source;
    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(loadUpdateSource(text, source, &message));
    EXPECT_EQ(message, QStringLiteral("untouched"));
    EXPECT_EQ(source.allowedHosts,
              QStringList({QStringLiteral("cdn.example.com"), QStringLiteral("updates.example.com"),
                           QStringLiteral("cdn.example.com")}));
    EXPECT_EQ(source.feedUrl, QUrl(QStringLiteral("https://updates.example.com/feed.json")));
}

TEST(UpdateSource, RefusalLeavesTheSourceAsItWas) {
    UpdateSource source;
    ASSERT_TRUE(loadUpdateSource(sourceText({}), source));
    const UpdateSource before = source;
    EXPECT_FALSE(loadUpdateSource(sourceText({.feedUrl = R"("https://cdn.example.com/x")",
                                              .allowedHosts = R"(["cdn.example.com", "bad host"])"}),
                                  source));
    EXPECT_FALSE(loadUpdateSource(
        sourceText({.feedUrl = R"("http://cdn.example.com/x")", .allowedHosts = R"(["cdn.example.com"])"}),
        source));
    EXPECT_EQ(source.feedUrl, before.feedUrl);
    EXPECT_EQ(source.allowedHosts, before.allowedHosts);
}

struct UrlCase {
    const char *name;
    QString url;
    bool allowed;
};

TEST(UpdateSource, UrlRules) {
    const QStringList hosts{QStringLiteral("updates.example.com"), QStringLiteral("cdn.example.com")};
    const UrlCase cases[] = {
        {"plain https", QStringLiteral("https://updates.example.com/feed.json"), true},
        {"explicit port 443", QStringLiteral("https://updates.example.com:443/feed.json"), true},
        {"query allowed", QStringLiteral("https://cdn.example.com/p.bin?token=a&b=c"), true},
        {"scheme and host in capitals", QStringLiteral("HTTPS://UPDATES.Example.COM/feed.json"), true},
        {"percent-encoded host is decoded", QStringLiteral("https://updat%65s.example.com/"), true},
        {"empty fragment marker carries no text", QStringLiteral("https://updates.example.com/#"), true},
        {"port 8443", QStringLiteral("https://updates.example.com:8443/feed.json"), false},
        {"port 80", QStringLiteral("https://updates.example.com:80/feed.json"), false},
        {"http", QStringLiteral("http://updates.example.com/feed.json"), false},
        {"ftp", QStringLiteral("ftp://updates.example.com/feed.json"), false},
        {"user name", QStringLiteral("https://user@updates.example.com/feed.json"), false},
        {"user name and password", QStringLiteral("https://user:secret@updates.example.com/"), false},
        {"password only", QStringLiteral("https://:secret@updates.example.com/"), false},
        {"fragment", QStringLiteral("https://updates.example.com/feed.json#top"), false},
        {"host not on the list", QStringLiteral("https://evil.example.net/feed.json"), false},
        {"allowed host as a prefix", QStringLiteral("https://updates.example.com.evil.net/"), false},
        {"allowed host in the path", QStringLiteral("https://evil.net/updates.example.com"), false},
        {"allowed host as user name", QStringLiteral("https://updates.example.com@evil.net/"), false},
        {"empty host", QStringLiteral("https:///feed.json"), false},
        {"relative URL", QStringLiteral("/feed.json"), false},
        {"empty URL", QString(), false},
        {"unparsable URL", QStringLiteral("https://updates.example.com:99999999/"), false},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isAllowedUrl(QUrl(c.url, QUrl::TolerantMode), hosts), c.allowed);
    }
}

TEST(UpdateSource, UrlHostMustEqualAListEntryExactly) {
    const QUrl url(QStringLiteral("https://updates.example.com/"), QUrl::TolerantMode);
    EXPECT_FALSE(isAllowedUrl(url, {}));
    EXPECT_FALSE(isAllowedUrl(url, {QStringLiteral("updates.example.com\n")}));
    EXPECT_FALSE(isAllowedUrl(url, {QStringLiteral("example.com")}));
    // The list is compared exactly: the loader lower-cases its entries, this rule does not.
    EXPECT_FALSE(isAllowedUrl(url, {QStringLiteral("UPDATES.EXAMPLE.COM")}));
    EXPECT_TRUE(isAllowedUrl(url, {QStringLiteral("example.com"), QStringLiteral("updates.example.com")}));
}

} // namespace
} // namespace updater

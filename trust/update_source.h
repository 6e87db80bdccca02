#pragma once
// The update source: where the application fetches its signed feed and which hosts it may download
// from. The application writes it into the job record; the install checks it for consistency (the helper
// never connects anywhere) before it looks at the offer, and the allowed hosts that come out of it are the
// only list the offer's download address is checked against.
//
// isAllowedUrl is the one URL rule of the system: HTTPS on the standard port, no user information, no
// fragment, host on the allowed list. Path and query are free.

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace updater {

// At most this many allowed hosts; duplicates count.
inline constexpr qsizetype kMaxAllowedHosts = 16;

struct UpdateSource {
    QUrl feedUrl; // parsed in tolerant mode
    // Lower-cased, in the order given, duplicates kept. The host pattern's "$" also matches before one
    // final line feed, so an entry may end in one; no URL's host ever does, so it allows nothing.
    QStringList allowedHosts;
};

// Checks the source object's "schema", "channel", "allowedHosts" and "feedUrl". The source is assigned
// only when every check passes; on failure it keeps its previous content and the message names the
// earliest fault. The object is taken as it was parsed (the job record's "source", the application's
// setting); the text form reads the object from JSON text first (anything that is not a JSON object reads
// as an empty object).
// What loadUpdateSource says; SourceRefusal tells which sentence each rule gives.
extern const QString kSourceInvalid;
extern const QString kSourceHostListInvalid;
extern const QString kSourceNotConfigured;
extern const QString kSourceNotAllowedHttps;

// Which rule refused an update source, in the order they are checked; several share one sentence.
enum class SourceRefusal {
    None,
    // "更新源配置无效。"
    SchemaUnknown,   // "schema" is not the integer 1 (text that is no JSON object included)
    ChannelMismatch, // "channel" is not this build's channel
    HostMalformed,   // "下载域名配置无效。": an allowed host is not a well-formed host name
    NotConfigured, // "更新服务尚未配置，请等待作者发布接入更新服务的安装包。": no feed address
    // "更新源必须为已允许的 HTTPS 地址。"
    TooManyHosts,   // more than kMaxAllowedHosts allowed hosts
    FeedNotAllowed, // the feed address is not HTTPS on port 443 at an allowed host
};

// refusal, when given, names the rule that refused (SourceRefusal::None on success).
[[nodiscard]] bool loadUpdateSource(const QJsonObject &object, UpdateSource &source, SourceRefusal *refusal,
                                    QString *message);
[[nodiscard]] bool loadUpdateSource(const QJsonObject &object, UpdateSource &source,
                                    QString *message = nullptr);
[[nodiscard]] bool loadUpdateSource(const QByteArray &text, UpdateSource &source, SourceRefusal *refusal,
                                    QString *message);
[[nodiscard]] bool loadUpdateSource(const QByteArray &text, UpdateSource &source, QString *message = nullptr);

// True when the URL is valid, its scheme is https, its fully decoded host is non-empty and, lower-cased,
// exactly one of allowedHosts, it has no user information and no fragment text, and its port is absent
// or 443.
bool isAllowedUrl(const QUrl &url, const QStringList &allowedHosts);

// The rule's name in logs and tests: "source." and the rule in lower case with hyphens.
QLatin1StringView ruleName(SourceRefusal rule);

} // namespace updater

#include "trust/update_source.h"

#include "base/failure.h"
#include "base/release_channel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

namespace updater {

const QString kSourceInvalid = QStringLiteral("更新源配置无效。");
const QString kSourceHostListInvalid = QStringLiteral("下载域名配置无效。");
const QString kSourceNotConfigured = QStringLiteral("更新服务尚未配置，请等待作者发布接入更新服务的安装包。");
const QString kSourceNotAllowedHttps = QStringLiteral("更新源必须为已允许的 HTTPS 地址。");

namespace {

// One to 251 characters: a lower-case letter or digit, then letters, digits, dots and hyphens. "$" also
// matches before one final line feed, so such an entry passes here; it can never equal a URL's host.
bool isWellFormedHost(const QString &host) {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9.-]{0,250}$"));
    return pattern.match(host).hasMatch() && !host.contains(QLatin1StringView(".."));
}

} // namespace

bool loadUpdateSource(const QJsonObject &object, UpdateSource &source, SourceRefusal *refusal,
                      QString *message) {
    const auto refuse = [&](SourceRefusal rule, const QString &sentence) {
        if (refusal) *refusal = rule;
        return fail(message, sentence);
    };
    if (refusal) *refusal = SourceRefusal::None;
    // toInt reads 1.0 as 1 and anything that is not an integral number (the text "1" included) as 0.
    if (object.value(QLatin1StringView("schema")).toInt(0) != 1)
        return refuse(SourceRefusal::SchemaUnknown, kSourceInvalid);
    if (object.value(QLatin1StringView("channel")).toString() != releaseChannel)
        return refuse(SourceRefusal::ChannelMismatch, kSourceInvalid);

    UpdateSource parsed;
    parsed.feedUrl = QUrl(object.value(QLatin1StringView("feedUrl")).toString(), QUrl::TolerantMode);
    const QJsonArray hosts = object.value(QLatin1StringView("allowedHosts")).toArray();
    for (const QJsonValue &entry : hosts) {
        const QString host = entry.toString().toLower();
        if (!isWellFormedHost(host)) return refuse(SourceRefusal::HostMalformed, kSourceHostListInvalid);
        parsed.allowedHosts.append(host);
    }
    if (parsed.feedUrl.isEmpty()) return refuse(SourceRefusal::NotConfigured, kSourceNotConfigured);
    if (parsed.allowedHosts.size() > kMaxAllowedHosts)
        return refuse(SourceRefusal::TooManyHosts, kSourceNotAllowedHttps);
    if (!isAllowedUrl(parsed.feedUrl, parsed.allowedHosts))
        return refuse(SourceRefusal::FeedNotAllowed, kSourceNotAllowedHttps);
    source = std::move(parsed);
    return true;
}

bool loadUpdateSource(const QJsonObject &object, UpdateSource &source, QString *message) {
    return loadUpdateSource(object, source, nullptr, message);
}

bool loadUpdateSource(const QByteArray &text, UpdateSource &source, SourceRefusal *refusal,
                      QString *message) {
    return loadUpdateSource(QJsonDocument::fromJson(text).object(), source, refusal, message);
}

bool loadUpdateSource(const QByteArray &text, UpdateSource &source, QString *message) {
    return loadUpdateSource(text, source, nullptr, message);
}

bool isAllowedUrl(const QUrl &url, const QStringList &allowedHosts) {
    if (url.isEmpty() || !url.isValid()) return false;
    if (url.scheme() != QLatin1StringView("https")) return false;
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty()) return false;
    // userInfo() is non-empty for a user name, a password or a lone ":" before the "@".
    if (!url.userInfo().isEmpty()) return false;
    if (!url.fragment().isEmpty()) return false;
    if (url.port() != -1 && url.port() != 443) return false;
    return allowedHosts.contains(host.toLower(), Qt::CaseSensitive);
}

QLatin1StringView ruleName(SourceRefusal rule) {
    switch (rule) {
    case SourceRefusal::None:
        return QLatin1StringView("source.none");
    case SourceRefusal::SchemaUnknown:
        return QLatin1StringView("source.schema-unknown");
    case SourceRefusal::ChannelMismatch:
        return QLatin1StringView("source.channel-mismatch");
    case SourceRefusal::HostMalformed:
        return QLatin1StringView("source.host-malformed");
    case SourceRefusal::NotConfigured:
        return QLatin1StringView("source.not-configured");
    case SourceRefusal::TooManyHosts:
        return QLatin1StringView("source.too-many-hosts");
    case SourceRefusal::FeedNotAllowed:
        return QLatin1StringView("source.feed-not-allowed");
    }
    return QLatin1StringView("source.unknown");
}

} // namespace updater

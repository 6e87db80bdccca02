// loadUpdateSource on fuzzed source text, and isAllowedUrl on the URL and host list that the text holds
// (whether or not the source loads), each result checked against what the rules say it means.

#include "base/release_channel.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/trust_checks.h"
#include "trust/update_source.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));

    UpdateSource source;
    source.feedUrl = QUrl(QStringLiteral("https://before.example/"));
    source.allowedHosts = {QStringLiteral("before.example")};
    const UpdateSource before = source;
    QString message = untouchedMessage();
    const bool loaded = loadUpdateSource(text, source, &message);
    const QJsonObject object = QJsonDocument::fromJson(text).object();

    if (!loaded) {
        require(isSentence(message), "a refused source carries no sentence", message);
        require(source.feedUrl == before.feedUrl && source.allowedHosts == before.allowedHosts,
                "a refused source changed the output");
    } else {
        require(message == untouchedMessage(), "an accepted source touched the message", message);
        require(object.value(QStringLiteral("schema")).toDouble() == 1.0,
                "accepted with a schema other than 1");
        require(object.value(QStringLiteral("channel")) == QJsonValue(releaseChannel),
                "accepted with another channel");
        const QJsonArray hosts = object.value(QStringLiteral("allowedHosts")).toArray();
        require(source.allowedHosts.size() == hosts.size() && hosts.size() <= kMaxAllowedHosts,
                "the accepted host list is not the given one");
        for (qsizetype i = 0; i < hosts.size(); ++i) {
            const QString given = hosts.at(i).toString().toLower();
            const QString &kept = source.allowedHosts.at(i);
            require(kept == given, "an accepted host is not the given one lower-cased", kept);
            // The pattern's "$" also matches before one final line feed: such an entry is kept, and can
            // never equal a URL's host (checked below for the feed).
            const QString body = kept.endsWith(u'\n') ? kept.chopped(1) : kept;
            require(isHostName(body), "an accepted host breaks the host rule", kept);
        }
        requireAllowedUrlMeaning(source.feedUrl, source.allowedHosts);
        const QString feedHost = source.feedUrl.host(QUrl::FullyDecoded).toLower();
        require(isHostName(feedHost), "an accepted feed URL's host breaks the host rule", feedHost);
    }

    // The URL rule alone, on the text's own URL and host list, whatever the source check said.
    QStringList hosts;
    for (const QJsonValue &host : object.value(QStringLiteral("allowedHosts")).toArray())
        hosts.append(host.toString().toLower());
    hosts.append(QStringLiteral("updates.example.com"));
    const QUrl feed(object.value(QStringLiteral("feedUrl")).toString(), QUrl::TolerantMode);
    if (isAllowedUrl(feed, hosts)) requireAllowedUrlMeaning(feed, hosts);
    const QUrl whole(QString::fromUtf8(text), QUrl::TolerantMode);
    if (isAllowedUrl(whole, hosts)) requireAllowedUrlMeaning(whole, hosts);
    return 0;
}

#pragma once
// The update source: where the application fetches its signed feed and which hosts it may download
// from. The application writes it into the job record; the install checks it for consistency (the helper
// never connects anywhere) before it looks at the offer, and the allowed hosts that come out of it are the
// only list the offer's download address is checked against.
//
// isAllowedUrl is the one URL rule of the system: HTTPS on the standard port, no user information, no
// fragment, host on the allowed list. Path and query are free.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace updater {

// At most this many allowed hosts; duplicates count.
inline constexpr qsizetype kMaxAllowedHosts = 16;

struct UpdateSource {
    QUrl feedUrl;             // parsed in tolerant mode
    // Lower-cased, in the order given, duplicates kept. The host pattern's "$" also matches before one
    // final line feed, so an entry may end in one; no URL's host ever does, so it allows nothing.
    QStringList allowedHosts;
};

// Reads the source object from the JSON text (anything that is not a JSON object reads as an empty
// object) and checks "schema", "channel", "allowedHosts" and "feedUrl". The source is assigned only when
// every check passes; on failure it keeps its previous content and the message names the earliest fault.
[[nodiscard]] bool loadUpdateSource(const QByteArray &text, UpdateSource &source, QString *message = nullptr);

// True when the URL is valid, its scheme is https, its fully decoded host is non-empty and, lower-cased,
// exactly one of allowedHosts, it has no user information and no fragment text, and its port is absent
// or 443.
bool isAllowedUrl(const QUrl &url, const QStringList &allowedHosts);

} // namespace updater

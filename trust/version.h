#pragma once
// Release versions as text: which texts are versions, and how two of them are ordered.
//
// A version is two to four dot-separated components of one to six ASCII digits each. Components compare
// as decimal numbers (leading zeros do not count) and a missing trailing component counts as 0, so
// 1.2, 1.2.0.0 and 01.002 are the same version. Versions are passed as text everywhere; there is no
// parsed version type.
//
// The grammar is a Perl-compatible pattern used without options, whose "$" also matches just before one
// final line feed: "1.2\n" is a valid version equal to 1.2, "1.2\n\n" is not.

#include <QString>

namespace updater {

// True when the text matches the version grammar.
bool isValidVersion(const QString &text);

// -2 when a or b is not a valid version (no ordering is computed); otherwise -1, 0 or 1 as a is lower
// than, equal to or higher than b.
int compareVersions(const QString &a, const QString &b);

} // namespace updater

#include "trust/version.h"

#include <QRegularExpression>

namespace updater {

namespace {

const QRegularExpression &versionPattern() {
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,6}(?:\\.[0-9]{1,6}){1,3}$"));
    return pattern;
}

// A component's decimal value. Surrounding white space is ignored, so the one final line feed the
// grammar lets through leaves the last component's value alone; six digits always fit.
int componentValue(const QStringList &components, qsizetype index) {
    return index < components.size() ? components.at(index).toInt() : 0;
}

} // namespace

bool isValidVersion(const QString &text) {
    return versionPattern().match(text).hasMatch();
}

int compareVersions(const QString &a, const QString &b) {
    if (!isValidVersion(a) || !isValidVersion(b)) return -2;
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const int x = componentValue(left, i);
        const int y = componentValue(right, i);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

} // namespace updater

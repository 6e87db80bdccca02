#include "base/root_lock.h"

#include "base/digest.h"

#include <QDir>

namespace updater {

namespace {

constexpr qsizetype kKeyDigits = 24;

} // namespace

QString rootLockFileName(const QString &absoluteCleanRoot) {
    const QByteArray key = absoluteCleanRoot.toCaseFolded().toUtf8();
    return QStringLiteral(".orvane-update-") + QString::fromLatin1(sha256Hex(key).left(kKeyDigits)) +
           QStringLiteral(".lock");
}

QString rootLockFilePath(const QString &root) {
    const QString absolute =
        QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(root)));
    // For a clean root the directory part is its parent; a file-system root keeps its lock at the top.
    const QString directory = absolute.left(absolute.lastIndexOf(QLatin1Char('/')));
    return directory + QLatin1Char('/') + rootLockFileName(absolute);
}

} // namespace updater

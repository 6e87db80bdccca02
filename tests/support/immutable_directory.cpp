#include "tests/support/immutable_directory.h"

#include <QProcess>
#include <QStringList>

namespace updater::test {

namespace {

bool runChattr(const QString &flag, const QString &path) {
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), {flag, path});
    return chattr.waitForFinished(10000) && chattr.exitStatus() == QProcess::NormalExit &&
           chattr.exitCode() == 0;
}

} // namespace

ImmutableDirectory::ImmutableDirectory(const QString &path)
    : path_(path), active_(runChattr(QStringLiteral("+i"), path)) {}

ImmutableDirectory::~ImmutableDirectory() {
    if (active_) (void)runChattr(QStringLiteral("-i"), path_);
}

} // namespace updater::test

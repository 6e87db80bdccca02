// loadUpdateJob on a fuzzed "job.json" in a scratch job layout made once per process:
//
//     <parent>/root                                     the install root
//     <parent>/Orvane更新恢复/0123456789abcdef0123456789abcdef/job.json
//
// Every "@PARENT@" in the input is replaced by the parent's path before the record is written, so that
// seeds and mutations can name the real layout. An accepted record must mean what the rules say about
// it; the input is read in any case, so the job always holds the parsed record afterwards.

#include "fuzz/fuzz_support.h"
#include "job/update_job.h"
#include "release/path_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

namespace updater::fuzz {
namespace {

constexpr char16_t kToken[] = u"0123456789abcdef0123456789abcdef";

struct Layout {
    QString parent;
    QString jobDirectory;
};

const Layout &layout() {
    static const Layout made = [] {
        Layout layout;
        layout.parent = scratchDirectory() + QStringLiteral("/parent");
        layout.jobDirectory =
            layout.parent + u'/' + kRecoveryDirectoryName.toString() + u'/' + QString::fromUtf16(kToken);
        if (!QDir().mkpath(layout.jobDirectory) || !QDir().mkpath(layout.parent + QStringLiteral("/root")))
            violated("the scratch job layout cannot be made", layout.parent);
        return layout;
    }();
    return made;
}

// What an accepted record's "root" must be: an absolute path in clean form, reaching no further than its
// last component, that lies in the parent of the recovery directory and names neither a drive root nor
// the recovery directory, and holds no U+0000 (where the operating system would end it).
void requireRootMeaning(const QString &root, const QString &parent) {
    require(!root.contains(QChar(u'\0')), "accepted a root that holds U+0000", root);
    require(QDir::isAbsolutePath(root), "accepted a relative root", root);
    require(QDir::cleanPath(root) == root, "accepted a root that is not in clean form", root);
    const QString name = root.section(u'/', -1);
    require(!name.isEmpty() && name != kRecoveryDirectoryName, "accepted a root with an unusable name", root);
    require(root.left(root.size() - name.size() - 1).compare(parent, Qt::CaseInsensitive) == 0,
            "accepted a root outside the recovery directory's parent", root);
}

} // namespace
} // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const Layout &scratch = layout();
    QByteArray record(reinterpret_cast<const char *>(data), qsizetype(size));
    record.replace("@PARENT@", scratch.parent.toUtf8());
    {
        QFile file(scratch.jobDirectory + QStringLiteral("/job.json"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(record) != record.size())
            violated("the record cannot be written");
    }

    UpdateJob job(QJsonObject{{QStringLiteral("sentinel"), true}});
    QString message = untouchedMessage();
    const bool loaded = loadUpdateJob(scratch.jobDirectory, job, &message);
    require(job.record() == QJsonDocument::fromJson(record).object(), "the job is not the record as read");
    if (!loaded) {
        require(isSentence(message), "a refused record carries no sentence", message);
        return 0;
    }
    require(message == untouchedMessage(), "an accepted record touched the message", message);
    require(job.format() == QStringLiteral("orvane-update-job-v1"), "accepted with another format");
    require(job.token() == QString::fromUtf16(kToken),
            "accepted with a token that is not the job directory's name");
    requireRootMeaning(job.root(), scratch.parent);
    return 0;
}

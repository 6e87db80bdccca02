#include "release/path_rules.h"

#include "base/platform.h"

#include <QDir>
#include <QFileInfo>

namespace updater {

namespace {

bool isForbiddenInComponent(char16_t c) {
    return c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

// con, prn, aux, nul, com0-9 and lpt0-9 (and com/lpt with a superscript 1-3), in any letter case, alone or
// followed by ".". Only ASCII letters fold to these: none of them has another case partner in Unicode.
bool isReservedDeviceName(QStringView component) {
    const qsizetype dot = component.indexOf(u'.');
    const QStringView stem = dot < 0 ? component : component.first(dot);
    if (stem.size() == 3) {
        for (const char16_t *name : {u"con", u"prn", u"aux", u"nul"})
            if (stem.compare(QStringView(name), Qt::CaseInsensitive) == 0) return true;
        return false;
    }
    if (stem.size() != 4) return false;
    const char16_t last = stem.at(3).unicode();
    const bool numbered =
        (last >= u'0' && last <= u'9') || last == u'\u00b9' || last == u'\u00b2' || last == u'\u00b3';
    return numbered && (stem.first(3).compare(u"com", Qt::CaseInsensitive) == 0 ||
                        stem.first(3).compare(u"lpt", Qt::CaseInsensitive) == 0);
}

PathFault componentFault(QStringView component) {
    if (component.isEmpty()) return PathFault::EmptyComponent;
    if (component == u"." || component == u"..") return PathFault::DotComponent;
    if (component.endsWith(u'.') || component.endsWith(u' ')) return PathFault::TrailingDotOrSpace;
    for (const QChar c : component)
        if (isForbiddenInComponent(c.unicode())) return PathFault::ForbiddenInComponent;
    if (isReservedDeviceName(component)) return PathFault::ReservedDeviceName;
    return PathFault::None;
}

// Length of the part of an absolute path that names the volume root: "X:/" or "/". A path that starts
// with "//" is walked component by component like any other; where it is a network share, the walk
// ends at the first ancestor that is no directory.
qsizetype rootLength(const QString &path) {
    if (path.size() >= 3 && path.at(0).isLetter() && path.at(1) == u':' && path.at(2) == u'/') return 3;
    return path.startsWith(u'/') ? 1 : 0;
}

// Drops trailing separators, which would make the query follow a link at the end of the path.
QString withoutTrailingSeparators(QString path, qsizetype rootSize) {
    while (path.size() > rootSize && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

} // namespace

PathFault relativePathFault(const QString &path) {
    if (path.isEmpty()) return PathFault::Empty;
    if (path.size() > kMaxRelativePathLength) return PathFault::TooLong;
    if (path.startsWith(u'/')) return PathFault::Absolute;
    if (path.contains(u'\\') || path.contains(u':') || path.contains(QChar(u'\0')) ||
        path.contains(QChar(0xFFFD)))
        return PathFault::ForbiddenCharacter;
    // A lone surrogate is no character, and a pattern finds no match at all in text that holds one: the
    // character and device-name patterns below would pass it. Text the checks cannot read is refused.
    if (!QStringView(path).isValidUtf16()) return PathFault::NotWellFormedUtf16;
    for (const QStringView component : QStringView(path).split(u'/')) {
        if (const PathFault fault = componentFault(component); fault != PathFault::None) return fault;
    }
    return PathFault::None;
}

bool isSafeRelativePath(const QString &path) {
    return relativePathFault(path) == PathFault::None;
}

QString absolutePathAsWritten(const QString &path) {
    const QString normal = QDir::fromNativeSeparators(path);
    if (QDir::isAbsolutePath(normal)) return normal;
    QString current = QDir::currentPath();
    if (!current.endsWith(u'/')) current += u'/';
    return current + normal;
}

bool isPlainDirectory(const QString &path) {
    // A link to a directory passes this step; the walk refuses it.
    if (path.isEmpty() || !QFileInfo(path).isDir()) return false;
    const QString absolute = absolutePathAsWritten(path);
    const qsizetype rootSize = rootLength(absolute);
    QString current = withoutTrailingSeparators(absolute, rootSize);
    for (;;) {
        if (platform::isReparsePoint(current.toStdString())) return false;
        if (current.size() <= rootSize) return true; // the volume root has been examined
        // The parent as written, so that a link named in the path is examined even when a later ".."
        // leads back out of it.
        const qsizetype separator = current.lastIndexOf(u'/');
        QString parent = separator < rootSize ? current.left(rootSize) : current.left(separator);
        parent = withoutTrailingSeparators(parent, rootSize);
        if (parent.isEmpty() || parent == current || !QFileInfo(parent).isDir()) return true;
        current = parent;
    }
}

} // namespace updater

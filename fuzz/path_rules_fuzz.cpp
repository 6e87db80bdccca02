// isSafeRelativePath against a second, independent reading of the relative-path rules
// (fuzz/path_reading.h), on every input.
//
// The input is turned into text in one of three ways (its first byte chooses): as UTF-8, as raw UTF-16
// code units (which reach lone surrogates and every unit the rules name), or as a string of tokens from
// the character classes and names that the rules talk about, so that short inputs combine them densely.
// Every path the rules accept is also joined to several roots and must stay below each of them.

#include "fuzz/fuzz_support.h"
#include "fuzz/path_reading.h"
#include "release/path_rules.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

namespace updater::fuzz {
namespace {

// ---- Turning bytes into text ---------------------------------------------------------------------

// The pieces the rules talk about: separators, dots and spaces, the forbidden characters and controls,
// the replacement character and lone surrogates, device names and their suffixes, and ordinary
// characters of every width, including some whose case folds onto ASCII letters.
const std::array<QString, 64> &tokens() {
    static const std::array<QString, 64> pieces = {
        QStringLiteral("/"),
        QStringLiteral("."),
        QStringLiteral(".."),
        QStringLiteral(" "),
        QStringLiteral(":"),
        QStringLiteral("\\"),
        QStringLiteral("<"),
        QStringLiteral(">"),
        QStringLiteral("\""),
        QStringLiteral("|"),
        QStringLiteral("?"),
        QStringLiteral("*"),
        QStringLiteral("\t"),
        QStringLiteral("\n"),
        QStringLiteral("\r"),
        QString(QChar(0x1F)),
        QString(QChar(0x00)),
        QString(QChar(0x7F)),
        QString(QChar(0xFFFD)),
        QString(QChar(0xD800)),
        QString(QChar(0xDBFF)),
        QString(QChar(0xDC00)),
        QString(QChar(0xDFFF)),
        QString(QChar(0x00B9)),
        QString(QChar(0x00B2)),
        QString(QChar(0x00B3)),
        QString(QChar(0x2074)),
        QStringLiteral("con"),
        QStringLiteral("CON"),
        QStringLiteral("prn"),
        QStringLiteral("aux"),
        QStringLiteral("NuL"),
        QStringLiteral("com"),
        QStringLiteral("LPT"),
        QStringLiteral("console"),
        QStringLiteral("0"),
        QStringLiteral("1"),
        QStringLiteral("9"),
        QStringLiteral("a"),
        QStringLiteral("Z"),
        QStringLiteral("x.dll"),
        QStringLiteral("lib"),
        QString(QChar(0x00E9)),
        QString(QChar(0x6570)),
        QString(QChar(0x017F)),
        QString(QChar(0x212A)),
        QString(QChar(0x0130)),
        QString(QChar(0xFF1A)),
        QString(QChar(0x2215)),
        QString(QChar(0xFF0F)),
        QString(QChar(0x00A0)),
        QString(QChar(0x3000)),
        QString(QChar(0x200B)),
        QString(QChar(0xFEFF)),
        QString(QChar(0xFFFF)),
        QString(QChar(0x0085)),
        QString::fromUtf8("\xF0\x9F\x98\x80"),
        QStringLiteral("release-manifest.json"),
        QStringLiteral("orvane.exe"),
        QString(100, u'a'),
        QString(219, u'b'),
        QStringLiteral("com1"),
        QStringLiteral("lpt9.txt"),
        QStringLiteral("$"),
    };
    return pieces;
}

QString textFrom(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return {};
    const std::uint8_t mode = data[0] % 3;
    const auto *rest = reinterpret_cast<const char *>(data + 1);
    const qsizetype length = qsizetype(size - 1);
    if (mode == 0) return QString::fromUtf8(rest, length);
    if (mode == 1) {
        QString text;
        for (qsizetype i = 0; i + 1 < length; i += 2)
            text.append(QChar(char16_t(std::uint8_t(rest[i]) | std::uint8_t(rest[i + 1]) << 8)));
        return text;
    }
    QString text;
    for (qsizetype i = 0; i < length; ++i)
        text += tokens()[std::uint8_t(rest[i]) % tokens().size()];
    return text;
}

// A path the rules accept, joined to root with "/", names something below root however it is cleaned.
void requireStaysBelow(const QString &root, const QString &path) {
    const QString joined = root + u'/' + path;
    const QString cleaned = QDir::cleanPath(joined);
    require(cleaned.startsWith(root + u'/') && cleaned.size() > root.size() + 1,
            "an accepted path leaves its root when cleaned", joined);
    if (root.startsWith(u'/')) {
        const QString absolute = QFileInfo(joined).absoluteFilePath();
        require(absolute.startsWith(root + u'/'), "an accepted path leaves its root as an absolute path",
                joined);
    }
    require(QFileInfo(joined).fileName() == path.section(u'/', -1),
            "an accepted path's last component is not its file name", joined);
}

} // namespace
} // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace updater;
    using namespace updater::fuzz;
    const QString path = textFrom(data, size);
    const bool code = isSafeRelativePath(path);
    const bool rules = rulesAcceptPath(path);
    if (code != rules) {
        QString units;
        for (const QChar c : path)
            units += QString::number(c.unicode(), 16) + u' ';
        violated(code ? "isSafeRelativePath accepts a path the rules refuse"
                      : "isSafeRelativePath refuses a path the rules accept",
                 units);
    }
    if (code) {
        for (const QString &root :
             {QStringLiteral("/srv/orvane"), QStringLiteral("C:/Games/Orvane"), QStringLiteral("/a/b/c")})
            requireStaysBelow(root, path);
    }
    return 0;
}

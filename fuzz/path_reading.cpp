#include "fuzz/path_reading.h"

namespace updater::fuzz {
namespace {

constexpr qsizetype kLongestPath = 220;

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Text that is not well-formed UTF-16 holds a code unit that is no character at all; no rule about
// characters can be applied to it, so it is never a safe path.
bool isWellFormedUtf16(const QString &text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (isHighSurrogate(u)) {
            if (i + 1 >= text.size() || !isLowSurrogate(text.at(i + 1).unicode())) return false;
            ++i;
        } else if (isLowSurrogate(u)) {
            return false;
        }
    }
    return true;
}

char16_t asciiLower(char16_t u) {
    return u >= u'A' && u <= u'Z' ? char16_t(u - u'A' + u'a') : u;
}

bool startsWithName(const QString &component, const char16_t *name) {
    qsizetype i = 0;
    for (; name[i]; ++i) {
        if (i >= component.size() || asciiLower(component.at(i).unicode()) != name[i]) return false;
    }
    return true;
}

// After the name: the end of the component, or a dot.
bool endsNameAt(const QString &component, qsizetype index) {
    return index == component.size() || component.at(index) == u'.';
}

bool isPortSuffix(char16_t u) {
    return (u >= u'0' && u <= u'9') || u == 0x00B9 || u == 0x00B2 || u == 0x00B3;
}

// con, prn, aux, nul; com and lpt followed by a digit or a superscript one, two or three; in any letter
// case, alone or followed by a dot.
bool isReservedDeviceName(const QString &component) {
    for (const char16_t *fixed : {u"con", u"prn", u"aux", u"nul"}) {
        if (startsWithName(component, fixed) && endsNameAt(component, 3)) return true;
    }
    for (const char16_t *port : {u"com", u"lpt"}) {
        if (startsWithName(component, port) && component.size() > 3 &&
            isPortSuffix(component.at(3).unicode()) && endsNameAt(component, 4))
            return true;
    }
    return false;
}

bool isForbiddenInComponent(char16_t u) {
    return u < 0x20 || u == u'<' || u == u'>' || u == u'"' || u == u'|' || u == u'?' || u == u'*';
}

bool isSafeComponent(const QString &component) {
    if (component.isEmpty() || component == QStringLiteral(".") || component == QStringLiteral(".."))
        return false;
    const char16_t last = component.back().unicode();
    if (last == u'.' || last == u' ') return false;
    for (const QChar c : component) {
        if (isForbiddenInComponent(c.unicode())) return false;
    }
    return !isReservedDeviceName(component);
}

} // namespace

bool rulesAcceptPath(const QString &path) {
    if (path.isEmpty() || path.size() > kLongestPath) return false;
    if (!isWellFormedUtf16(path)) return false;
    if (path.front() == u'/') return false;
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        if (u == u'\\' || u == u':' || u == 0x0000 || u == 0xFFFD) return false;
    }
    QString component;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path.at(i) == u'/') {
            if (!isSafeComponent(component)) return false;
            component.clear();
        } else {
            component.append(path.at(i));
        }
    }
    return true;
}

} // namespace updater::fuzz

#pragma once
// Two questions that keep the helper's file operations inside the trees it means to touch.
//
// isSafeRelativePath: may this relative path, taken from data (a manifest key, a package entry, a path met
// while copying a tree), be joined under a root directory on Windows? It must not climb out of the root,
// be absolute, name a device, or depend on how Windows trims trailing dots and spaces.
//
// isPlainDirectory: is this a real directory reached through no link? Neither it nor any directory above
// it, up to the volume root, may be a reparse point (junction, directory link, mount point).
//
// Both only answer; callers report a refusal in their own words. relativePathFault says which rule a path
// breaks, for a caller (the publisher's tool) that must tell its user; isSafeRelativePath is built on it.

#include <QString>

namespace updater {

// The longest relative path, in UTF-16 units.
inline constexpr qsizetype kMaxRelativePathLength = 220;

// The first rule a relative path breaks, in the order isSafeRelativePath tests them.
enum class PathFault {
    None,
    Empty,                // no characters at all
    TooLong,              // more than kMaxRelativePathLength UTF-16 units
    Absolute,             // starts with "/"
    ForbiddenCharacter,   // "\", ":", U+0000 or U+FFFD anywhere
    NotWellFormedUtf16,   // a lone surrogate: text the character checks cannot read
    EmptyComponent,       // "//", or "/" at the end
    DotComponent,         // a component "." or ".."
    TrailingDotOrSpace,   // a component ends in "." or a space
    ForbiddenInComponent, // one of < > " | ? * or a control character
    ReservedDeviceName,   // con, prn, aux, nul, com0-9, lpt0-9 (and superscripts), alone or before "."
};

// The first rule the path breaks, or PathFault::None for a safe path.
PathFault relativePathFault(const QString &path);

// True for 1 to 220 UTF-16 units of "/"-separated components, none empty, "." or "..", with no "\", ":",
// U+0000, U+FFFD or lone surrogate (text that is not well-formed UTF-16) anywhere, and no component that
// ends in "." or a space, holds one of < > " | ? * or a control character, or is a reserved device name
// (con, prn, aux, nul, com0-9, lpt0-9 and the superscripts 1-3, alone or followed by ".", in any letter
// case).
bool isSafeRelativePath(const QString &path);

// True when the path (absolute or relative to the current directory) names an existing directory and
// neither it nor any ancestor is a reparse point. The path is examined as written: each component it
// names, "." and ".." included, is checked, so a path that passes through a link anywhere is refused
// even where ".." would lead back out of it. A directory whose attributes cannot be read counts as plain.
bool isPlainDirectory(const QString &path);

// The path made absolute against the current directory, with "/" separators, and otherwise as written:
// neither cleaned of "." and ".." nor resolved through links, so that every component it names can still
// be examined. (QFileInfo::absoluteFilePath cleans the path and would hide a component.)
QString absolutePathAsWritten(const QString &path);

} // namespace updater

#pragma once
// File-system states that the tests bring about from outside the code under test: symbolic links (which
// Windows shows as reparse points) and files or directories that refuse every change.
//
// On Linux they are made directly (QFile::link; chattr +i, because tests run as root and root ignores
// permission bits). A Windows build of the tests runs under Wine here, which can neither create a link nor
// freeze a file itself: there the same request goes to the Linux side (ln -s and chattr, started through
// Wine's start of Unix programs, with the paths translated to the Linux names of the same files), and Wine
// then shows the link as a directory or file with the reparse-point attribute and refuses the changes
// as Windows would.

#include <QString>

namespace updater::test {

// Makes a symbolic link at `link` pointing to `target` (absolute, or relative to the link's directory).
// The target need not exist. False when the link could not be made.
[[nodiscard]] bool makeSymbolicLink(const QString &target, const QString &link);

// Whether links to files and dangling links show as links here. Everywhere but under Wine, which shows a
// link to a file as the file itself and a dangling link as nothing at all (links to directories it shows).
bool linksToFilesShown();

// For one case of a table that needs such a link: where they do not show, prints the case and the reason
// and returns true, and the caller skips the case; elsewhere returns false.
bool skipCaseWithoutLinksToFiles(const char *name);

// Sets (or clears) the immutable attribute of a file or directory. False when it could not be changed.
[[nodiscard]] bool setImmutable(const QString &path, bool immutable);

} // namespace updater::test

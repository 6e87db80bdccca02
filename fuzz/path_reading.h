#pragma once
// A second reading of the relative-path rules, written from the rules themselves, character by character,
// with no pattern matching and nothing taken from isSafeRelativePath, so that a fault shared by both would
// have to be made twice in two different ways. The path target compares the two on every input; the
// manifest and package targets hold every path they see accepted to it.
//
// Text that is not well-formed UTF-16 (a lone surrogate) holds a code unit that is no character; no rule
// about characters can be applied to it, so it is never a safe path.

#include <QString>

namespace updater::fuzz {

bool rulesAcceptPath(const QString &path);

} // namespace updater::fuzz

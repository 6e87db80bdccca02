/*
 * Sets the attribute on construction and clears it on destruction, but only if setting it had
 * succeeded.
 */
#include "tests/support/immutable_directory.h"

#include "tests/support/host_files.h"

namespace updater::test {

ImmutableDirectory::ImmutableDirectory(const QString &path)
    : path_(path), active_(setImmutable(path, true)) {}

ImmutableDirectory::~ImmutableDirectory() {
    if (active_) (void)setImmutable(path_, false);
}

} // namespace updater::test

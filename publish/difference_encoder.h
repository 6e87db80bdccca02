#pragma once
// The publisher's side of a diff entry's "modelled" difference stream (package/delta_format.h,
// package/difference_model.h): the difference bytes range-coded with the context model staging decodes
// them with, which sees the old file's byte at each difference byte's place.

#include "publish/binary_diff.h"

#include <QByteArray>
#include <QByteArrayView>

namespace updater {

// The diff's difference stream, modelled; the diff's instructions must hold for old (applyBinaryDiff),
// which places each difference byte against the old byte it is added to.
[[nodiscard]] QByteArray encodeModelledDifference(QByteArrayView old, const BinaryDiff &diff);

} // namespace updater

#pragma once
// The one release channel the helper accepts. Wherever a "channel" member is read (update source, signed
// feed, release manifests, staged packages) it must equal this text exactly, letter for letter and case.

#include <QLatin1StringView>

namespace updater {

inline constexpr QLatin1StringView releaseChannel{"stable-no-warmup"};

} // namespace updater

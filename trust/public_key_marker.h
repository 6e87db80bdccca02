#pragma once
// The compiled-in key stands in the program's bytes between two fixed markers, as
// "<begin marker><96 Base64 characters><end marker>", exactly once, so that the publisher's tool can read
// from a built helper which key it trusts (publish/helper_key.h) without guessing, before that helper is
// signed into a release that the next release's key must be able to update.
//
// Every key translation unit defines its key as one array of the marked text that the program reads at
// run time (so that neither compiler nor linker drops or splits it):
//     extern const char kMarkedPublicKey[];
//     const char kMarkedPublicKey[] = ORVANE_MARKED_PUBLIC_KEY("<96 Base64 characters>");
//     QByteArrayView embeddedPublicKeyBase64() { return markedPublicKeyBase64(kMarkedPublicKey); }
// Only key translation units may spell the markers next to a key; nothing else may hold the marked text.
//
// A rotation helper's key before its own (embeddedPredecessorPublicKeyBase64) stands behind markers of its
// own, ORVANE_MARKED_PREDECESSOR_PUBLIC_KEY, so that the trusted key is still found exactly once.

#include <QByteArrayView>

#define ORVANE_PUBLIC_KEY_MARKER_BEGIN "<orvane-trusted-public-key:"
#define ORVANE_PUBLIC_KEY_MARKER_END ":orvane-trusted-public-key>"
#define ORVANE_MARKED_PUBLIC_KEY(base64) ORVANE_PUBLIC_KEY_MARKER_BEGIN base64 ORVANE_PUBLIC_KEY_MARKER_END
#define ORVANE_PREDECESSOR_KEY_MARKER_BEGIN "<orvane-predecessor-public-key:"
#define ORVANE_PREDECESSOR_KEY_MARKER_END ":orvane-predecessor-public-key>"
#define ORVANE_MARKED_PREDECESSOR_PUBLIC_KEY(base64)                                                          \
    ORVANE_PREDECESSOR_KEY_MARKER_BEGIN base64 ORVANE_PREDECESSOR_KEY_MARKER_END

namespace updater {

inline constexpr QByteArrayView kPublicKeyMarkerBegin{ORVANE_PUBLIC_KEY_MARKER_BEGIN};
inline constexpr QByteArrayView kPublicKeyMarkerEnd{ORVANE_PUBLIC_KEY_MARKER_END};
inline constexpr qsizetype kMarkedPublicKeyLength = 96;
inline constexpr QByteArrayView kPredecessorKeyMarkerBegin{ORVANE_PREDECESSOR_KEY_MARKER_BEGIN};
inline constexpr QByteArrayView kPredecessorKeyMarkerEnd{ORVANE_PREDECESSOR_KEY_MARKER_END};

// The 96 characters of a marked key array.
inline QByteArrayView markedPublicKeyBase64(const char *marked) {
    return QByteArrayView(marked + kPublicKeyMarkerBegin.size(), kMarkedPublicKeyLength);
}

// The same of a marked predecessor key array.
inline QByteArrayView markedPredecessorKeyBase64(const char *marked) {
    return QByteArrayView(marked + kPredecessorKeyMarkerBegin.size(), kMarkedPublicKeyLength);
}

} // namespace updater

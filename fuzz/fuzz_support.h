#pragma once
// What every fuzz target shares: the checks that end a run with a report (libFuzzer then keeps the input
// as a crash), the committed test key for signing fuzzed payloads inside a target, a scratch directory
// per process, and snapshots of what lies on disk.
//
// A target checks more than "no crash": each states the contract of the operation it drives (a refusal
// carries a sentence and leaves the outputs as the contract says; a success leaves the message alone) and
// what the result must mean, and calls require() on each.

#include "publish/signing.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace updater::fuzz {

// Reports the broken invariant with the detail on standard error and aborts, so that libFuzzer stores
// the input that broke it.
[[noreturn]] void violated(const char *what, const QString &detail = {});

inline void require(bool condition, const char *what, const QString &detail = {}) {
    if (!condition) violated(what, detail);
}

// What a caller puts into the message before a call: a success must leave exactly this.
QString untouchedMessage();

// A refusal's message: one complete sentence (it ends in "。"), or one of the two forms that name a path
// after "：".
bool isSentence(const QString &message);

// Exactly 64 lower-case hexadecimal digits.
bool isLowerHex64(const QString &text);

// The committed test key; every target program also links its public half as the embedded key. Aborts
// when it cannot be loaded.
const SigningKey &testKey();

// A directory of this process, made once, below $ORVANE_FUZZ_SCRATCH, /dev/shm when it is writable (no
// disk flushes) or the temporary directory. Removed when the process ends normally.
QString scratchDirectory();

// Removes everything below directory, leaving it empty.
void emptyDirectory(const QString &directory);

// Every entry below directory by relative path: a file's content, "<dir>" for a directory, "<link>" for
// a symbolic link.
QMap<QString, QByteArray> treeSnapshot(const QString &directory);

// The fixed clock of the offer targets, and the stamps their seeds carry around it.
QDateTime fuzzNow();

} // namespace updater::fuzz

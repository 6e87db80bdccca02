#pragma once
// A progress line on standard error for the publisher's long steps (hashing a release, packing it,
// staging a package): files and bytes done, the rate and the time left, redrawn in place. The tool turns
// it on only when standard error is a terminal; it stays silent for a step that ends within a second, and
// clears its line when the step ends.

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

#include <functional>

namespace updater {

// Called after each file of a long step with the totals done so far.
using ProgressCallback = std::function<void(qint64 filesDone, qint64 bytesDone)>;

class ProgressLine {
  public:
    // A null stream makes a line that never draws.
    ProgressLine(QTextStream *terminal, const QString &step, qint64 totalFiles, qint64 totalBytes);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void update(qint64 filesDone, qint64 bytesDone);
    ProgressCallback callback() {
        return [this](qint64 files, qint64 bytes) { update(files, bytes); };
    }

  private:
    QTextStream *terminal_;
    QString step_;
    qint64 totalFiles_;
    qint64 totalBytes_;
    QElapsedTimer clock_;
    qint64 lastDrawnMs_ = -1;
    qsizetype drawnWidth_ = 0;
};

} // namespace updater

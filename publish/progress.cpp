/*
 * Draws a progress line over itself with carriage returns, limited by a clock that starts at
 * construction. Each draw remembers the widest line so far, so that later draws and the destructor
 * can blank out what is left.
 */
#include "publish/progress.h"

namespace updater {

namespace {

// Nothing is drawn for a step shorter than this, and the line is redrawn at most this often.
constexpr qint64 kQuietMs = 1000;
constexpr qint64 kRedrawMs = 200;

QString mebibytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

} // namespace

ProgressLine::ProgressLine(QTextStream *terminal, const QString &step, qint64 totalFiles, qint64 totalBytes)
    : terminal_(terminal), step_(step), totalFiles_(totalFiles), totalBytes_(totalBytes) {
    clock_.start();
}

ProgressLine::~ProgressLine() {
    if (terminal_ && drawnWidth_ > 0) {
        *terminal_ << '\r' << QString(drawnWidth_, u' ') << '\r';
        terminal_->flush();
    }
}

void ProgressLine::update(qint64 filesDone, qint64 bytesDone) {
    if (!terminal_) return;
    const qint64 elapsed = clock_.elapsed();
    // A lastDrawnMs_ of -1 means nothing is drawn yet, so only the quiet time counts. Updates at
    // 900, 1000, 1100 and 1200 ms draw at 1000 and 1200.
    if (elapsed < kQuietMs || (lastDrawnMs_ >= 0 && elapsed - lastDrawnMs_ < kRedrawMs)) return;
    lastDrawnMs_ = elapsed;
    const double rate = double(bytesDone) * 1000.0 / double(std::max<qint64>(elapsed, 1));
    // With 50 of 200 MiB done after 2 s, the average rate is 25 MiB/s and 6 s are left.
    const qint64 secondsLeft = rate > 0 ? qint64(double(totalBytes_ - bytesDone) / rate) : 0;
    const QString line = QStringLiteral("%1: %2/%3 files, %4/%5 MiB, %6 MiB/s, %7 s left")
                             .arg(step_)
                             .arg(filesDone)
                             .arg(totalFiles_)
                             .arg(mebibytes(bytesDone), mebibytes(totalBytes_), mebibytes(qint64(rate)))
                             .arg(secondsLeft);
    *terminal_ << '\r' << line;
    if (line.size() < drawnWidth_) *terminal_ << QString(drawnWidth_ - line.size(), u' ');
    drawnWidth_ = std::max(drawnWidth_, line.size());
    terminal_->flush();
}

} // namespace updater

// orvane-update: see cli/update_command.h.
#include "cli/update_command.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const updater::CommandExit exit = updater::runUpdateCommand(arguments, [](const QByteArray &line) {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout); // progress lines are read while the download runs
    });
    return static_cast<int>(exit);
}

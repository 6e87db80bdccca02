// orvane-publish: the publisher's command-line tool (see publish/publish_tool.h).

#include "publish/publish_tool.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return updater::runPublishTool(QCoreApplication::arguments().mid(1), out, err,
                                   isatty(STDERR_FILENO) == 1);
}

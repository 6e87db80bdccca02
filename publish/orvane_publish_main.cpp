// orvane-publish: the publisher's command-line tool (see publish/publish_tool.h).

#include "publish/publish_tool.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return updater::runPublishTool(QCoreApplication::arguments().mid(1), out, err);
}

#pragma once
// Running a program to its end while the test thread's event loop keeps turning, for programs that talk to
// the test's HTTPS server (it lives on that thread). Its standard output and error go to files in
// outputDirectory ("stdout.txt", "stderr.txt"), not pipes: a helper that the program starts inherits them
// and outlives it. Killed after timeoutMs.

#include "tests/support/helper_process.h"

#include <QString>
#include <QStringList>

namespace updater::test {

ProgramResult runProgramServing(const QString &program, const QStringList &arguments,
                                const QString &outputDirectory, int timeoutMs = 60000);

} // namespace updater::test

// Crash points of the real helper: every call by which one install changes the file system is counted
// (tests/crashpoint/fs_interposer.c), and the install is killed just before and just after each of them;
// recovery mode is killed the same way on every distinct layout a killed install leaves; and an error
// (EIO, ENOSPC, EACCES) is injected at every call instead. After each point, recovery must bring the job to
// a state that keeps the promise checked in crash_outcome.h.
//
// The points run in parallel, ORVANE_CRASHPOINT_JOBS at a time (the number of processors by default). Each
// test prints how many points it ran and, for every point that broke the promise, the call and what broke.

#include "tests/crashpoint/crash_outcome.h"
#include "tests/crashpoint/helper_under_interposer.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"

#include <QMap>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace updater {
namespace {

using test::FsCall;
using test::FsControl;
using test::HelperRun;
using test::InstallJob;
using test::InstallTrees;

// ORVANE_CRASHPOINT_ONLY="before 17" (or "after 17", "EIO at 17") runs only the points so described, to
// look at one of them again.
bool selected(const FsControl &control) {
    const QString only = qEnvironmentVariable("ORVANE_CRASHPOINT_ONLY");
    return only.isEmpty() || control.describe() == only;
}

int parallelJobs() {
    bool valid = false;
    const int configured = qEnvironmentVariableIntValue("ORVANE_CRASHPOINT_JOBS", &valid);
    if (valid && configured > 0) return configured;
    return std::max(2, QThread::idealThreadCount());
}

// Runs point(0) .. point(count - 1) on parallelJobs() threads; each returns its problems.
std::vector<QStringList> runPoints(int count, const std::function<QStringList(int)> &point) {
    std::vector<QStringList> results(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < std::min(parallelJobs(), count); ++worker) {
        workers.emplace_back([&] {
            for (int index = next++; index < count; index = next++)
                results[static_cast<std::size_t>(index)] = point(index);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    return results;
}

// The calls of the baseline install, by number, and the trees it starts from and ends with.
class CrashPointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(QFileInfo::exists(test::fsInterposerLibrary()))
            << test::fsInterposerLibrary().toStdString();
        QString problem;
        ASSERT_TRUE(test::takeBaseline(trees, installCalls, problem)) << problem.toStdString();
        // The calls are numbered from 1 without gaps, so call n is installCalls[n - 1].
        for (qsizetype index = 0; index < installCalls.size(); ++index)
            ASSERT_EQ(installCalls.at(index).number, index + 1);
        std::cout << std::unitbuf; // progress shows while the points run
        std::cout << "one install makes " << installCalls.size() << " file-system calls\n";
        if (qEnvironmentVariableIsSet("ORVANE_CRASHPOINT_LIST")) {
            for (const FsCall &call : installCalls)
                std::cout << "  " << call.number << ' ' << call.text.toStdString() << ' '
                          << call.outcome.toStdString() << '\n';
        }
    }

    // What happened to a run that was to be stopped at a call: killed there, by the same call as counted.
    static void expectStoppedAt(const HelperRun &run, const FsControl &control, const QList<FsCall> &counted,
                                QStringList &problems) {
        if (!run.killed()) {
            problems << QStringLiteral("not stopped at the call: ") + run.summary();
            return;
        }
        const auto hit = std::find_if(run.calls.begin(), run.calls.end(),
                                      [&](const FsCall &call) { return call.number == control.call; });
        if (hit == run.calls.end() || hit->name() != counted.at(control.call - 1).name())
            problems << QStringLiteral("call ") + QString::number(control.call) +
                            QStringLiteral(" differs from the counted one: ") +
                            (hit == run.calls.end() ? QStringLiteral("none") : hit->text);
    }

    // Prints the count and the broken points, and fails with them.
    static void report(const char *what, const std::vector<FsControl> &controls,
                       const std::vector<QString> &calls, const std::vector<QStringList> &results) {
        QStringList broken;
        for (std::size_t index = 0; index < results.size(); ++index) {
            if (results[index].isEmpty()) continue;
            broken << controls[index].describe() + QStringLiteral(" [") + calls[index] +
                          QStringLiteral("]: ") + results[index].join(QStringLiteral("; "));
        }
        std::cout << what << ": " << results.size() << " points, " << broken.size() << " broken\n";
        for (const QString &line : broken)
            std::cout << "  " << line.toStdString() << '\n';
        EXPECT_TRUE(broken.isEmpty()) << broken.size() << " of " << results.size() << ' ' << what
                                      << " points broke the promise (listed above)";
    }

    InstallTrees trees;
    QList<FsCall> installCalls;
};

TEST_F(CrashPointTest, OneInstallFlushesEachStepBeforeTheNext) {
    const QStringList problems = test::flushOrderProblems(installCalls);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

TEST_F(CrashPointTest, InstallKilledBeforeAndAfterEveryCall) {
    std::vector<FsControl> controls;
    std::vector<QString> calls;
    for (const FsCall &call : installCalls) {
        for (const FsControl &control :
             {FsControl::killBefore(call.number), FsControl::killAfter(call.number)}) {
            if (!selected(control)) continue;
            controls.push_back(control);
            calls.push_back(call.text);
        }
    }
    const auto results = runPoints(static_cast<int>(controls.size()), [&](int index) {
        QStringList problems;
        InstallJob job;
        if (!job.isValid() || !job.write())
            return QStringList{QStringLiteral("the install job could not be built")};
        const FsControl &control = controls[static_cast<std::size_t>(index)];
        const HelperRun run = test::runInstallMode(job, control);
        expectStoppedAt(run, control, installCalls, problems);
        test::recoverInterruptedJob(job, problems);
        test::checkRecoveredJob(job, trees, problems);
        return problems;
    });
    report("install kill", controls, calls, results);
}

TEST_F(CrashPointTest, RecoveryKilledBeforeAndAfterEveryCallOnEveryLayout) {
    // The layouts a killed install leaves: a kill just after call n leaves what a kill just before call
    // n + 1 leaves, so a kill before each call (and the uninterrupted run) shows every one of them.
    std::vector<QString> signatures(installCalls.size() + 1);
    runPoints(static_cast<int>(signatures.size()), [&](int index) {
        InstallJob job;
        if (!job.isValid() || !job.write()) return QStringList();
        const long call = index + 1;
        test::runInstallMode(job,
                             call <= installCalls.size() ? FsControl::killBefore(call) : FsControl::count());
        test::waitUntilNothingRunsFrom(job.parent());
        signatures[static_cast<std::size_t>(index)] = test::layoutSignature(job);
        return QStringList();
    });
    // The first install kill that leaves each layout stands for it.
    QMap<QString, long> layouts;
    for (std::size_t index = 0; index < signatures.size(); ++index) {
        if (!signatures[index].isEmpty() && !layouts.contains(signatures[index]))
            layouts.insert(signatures[index], static_cast<long>(index) + 1);
    }
    const auto leaveLayout = [&](const InstallJob &job, long installCall) {
        return installCall <= installCalls.size()
                   ? test::runInstallMode(job, FsControl::killBefore(installCall))
                   : test::runInstallMode(job, FsControl::none());
    };

    // The calls recovery makes on each layout.
    struct Layout {
        QString signature;
        long installCall;
        QList<FsCall> recoveryCalls;
    };
    std::vector<Layout> counted;
    for (auto layout = layouts.begin(); layout != layouts.end(); ++layout)
        counted.push_back({layout.key(), layout.value(), {}});
    runPoints(static_cast<int>(counted.size()), [&](int index) {
        Layout &layout = counted[static_cast<std::size_t>(index)];
        InstallJob job;
        if (!job.isValid() || !job.write()) return QStringList();
        leaveLayout(job, layout.installCall);
        test::waitUntilNothingRunsFrom(job.parent());
        layout.recoveryCalls = test::runRecoveryMode(job, FsControl::count()).calls;
        return QStringList();
    });

    std::vector<FsControl> controls;
    std::vector<QString> calls;
    std::vector<const Layout *> owners;
    for (const Layout &layout : counted) {
        std::cout << "layout (install killed before call " << layout.installCall
                  << "): " << layout.signature.toStdString() << ", " << layout.recoveryCalls.size()
                  << " recovery calls\n";
        for (const FsCall &call : layout.recoveryCalls) {
            for (const FsControl &control :
                 {FsControl::killBefore(call.number), FsControl::killAfter(call.number)}) {
                if (!selected(control)) continue;
                controls.push_back(control);
                calls.push_back(QStringLiteral("layout ") + QString::number(layout.installCall) +
                                QStringLiteral(", ") + call.text);
                owners.push_back(&layout);
            }
        }
    }
    const auto results = runPoints(static_cast<int>(controls.size()), [&](int index) {
        QStringList problems;
        const Layout &layout = *owners[static_cast<std::size_t>(index)];
        const FsControl &control = controls[static_cast<std::size_t>(index)];
        InstallJob job;
        if (!job.isValid() || !job.write())
            return QStringList{QStringLiteral("the install job could not be built")};
        leaveLayout(job, layout.installCall);
        if (!test::waitUntilNothingRunsFrom(job.parent()))
            problems << QStringLiteral("the new release did not end");
        const QString signature = test::layoutSignature(job);
        if (signature != layout.signature)
            problems << QStringLiteral("the install left another layout: ") + signature;
        const HelperRun run = test::runRecoveryMode(job, control);
        expectStoppedAt(run, control, layout.recoveryCalls, problems);
        test::recoverInterruptedJob(job, problems);
        test::checkRecoveredJob(job, trees, problems);
        return problems;
    });
    std::cout << layouts.size() << " distinct layouts\n";
    report("recovery kill", controls, calls, results);
}

TEST_F(CrashPointTest, InstallWithAnErrorInjectedAtEveryCall) {
    std::vector<FsControl> controls;
    std::vector<QString> calls;
    for (const QByteArray &error :
         {QByteArrayLiteral("EIO"), QByteArrayLiteral("ENOSPC"), QByteArrayLiteral("EACCES")}) {
        for (const FsCall &call : installCalls) {
            const FsControl control = FsControl::fail(call.number, error);
            if (!selected(control)) continue;
            controls.push_back(control);
            calls.push_back(call.text);
        }
    }
    std::vector<int> exitCodes(controls.size(), -1);
    const auto results = runPoints(static_cast<int>(controls.size()), [&](int index) {
        QStringList problems;
        InstallJob job;
        if (!job.isValid() || !job.write())
            return QStringList{QStringLiteral("the install job could not be built")};
        const HelperRun run = test::runInstallMode(job, controls[static_cast<std::size_t>(index)]);
        exitCodes[static_cast<std::size_t>(index)] = run.program.finished ? run.program.exitCode : -1;
        test::checkAfterInjectedError(job, trees, run, problems);
        test::recoverInterruptedJob(job, problems);
        test::checkRecoveredJob(job, trees, problems);
        return problems;
    });
    // Not a failure in itself, but worth seeing: the calls whose failure did not change the outcome.
    QStringList ignored;
    for (std::size_t index = 0; index < controls.size(); ++index) {
        if (exitCodes[index] == 0)
            ignored << controls[index].describe() + QStringLiteral(" [") + calls[index] + u']';
    }
    std::cout << "injected errors that still ended in success: " << ignored.size() << '\n';
    for (const QString &line : ignored)
        std::cout << "  " << line.toStdString() << '\n';
    report("injected error", controls, calls, results);
}

} // namespace
} // namespace updater

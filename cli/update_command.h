#pragma once
// The command-line front-end of the update library, for applications not written with Qt: the program
// "orvane-update" (shipped beside the helper as "orvane-update.exe") that an application runs once per
// step and reads. Every run prints exactly one JSON object on one line of standard output,
//
//     {"ok": true, "verb": "check", "code": "", "sentence": "", "results": {...}}
//
// preceded, for "download --progress", by lines {"progress": {"bytes": n, "total": n, "bytesPerSecond": n}}.
// "code" is a stable lower-kebab-case name of the failure ("" on success), "sentence" the library's
// sentence for the user. It reads no standard input and needs no terminal.
//
// Verbs, in the order an application runs them:
//     check                           is a newer release offered?
//     download [--progress]           the offered package into the data folder's "updates" (resumed)
//     prepare --application-pid PID   stage the downloaded package into a job for the process PID
//     hand-over --job TOKEN           start the job's helper; PID must then end within 60 s
//     confirm --update-token TOKEN    at the new release's start, first of all
//     status [--token TOKEN]          what became of earlier updates (the next start's report)
//     clean-up --token TOKEN          after a confirmed success: remove what updates left behind
// The installation comes from options or --config FILE, a JSON object with "installRoot", "dataFolder",
// "source" (the update source object, or a file holding it) and "caCertificates" (a PEM file); options
// win. The install root defaults to the program's own directory, the data folder to defaultDataFolder().
//
// Exit codes: 0 done (for check also when nothing newer is offered), 1 the step failed (code and sentence
// say why), 2 the command line or the configuration is not understood.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace updater {

enum class CommandExit { Done = 0, Failed = 1, Usage = 2 };

// The front-end's own sentences (every other sentence it prints is the library's).
extern const QString kUsageUnknownVerb;      // "usage": not one of the verbs
extern const QString kUsageBadOption;        // "usage": an unknown option, an extra argument
extern const QString kUsageConfigUnreadable; // "usage": --config is not a readable JSON object
extern const QString kUsageNoSource;         // "usage": check, download or prepare without an update source
extern const QString kUsageMissingOption;    // "usage": the verb's required option is missing or malformed
extern const QString kNoDataFolder;          // "installation-invalid": no data folder to download into
extern const QString kNotDownloaded;         // "not-downloaded": prepare before the package is downloaded
extern const QString kNoJob;                 // "job-invalid": hand-over of a job that does not exist

// Runs one invocation (arguments without the program's name); each output line goes to writeLine.
CommandExit runUpdateCommand(const QStringList &arguments,
                             const std::function<void(const QByteArray &line)> &writeLine);

} // namespace updater

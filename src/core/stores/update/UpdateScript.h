#pragma once

#include <QString>
#include <QStringList>

namespace corvane {

// The places the replacement script works with.
struct UpdateScriptPaths {
    QString log;     // the script's log, appended to, never truncated
    QString program; // the running program file, replaced by the release's
    QString extract; // the unpacked release
    QString appDir;  // the installation: the program's folder
    QString workDir; // the update's working folder, removed when done
};

// The program file at the top level of a release: "corvane" ("corvane.exe"
// on Windows).
QString releaseProgramName();

// The POSIX shell script that replaces the installation once the program
// with process id `pid` has ended (waiting at least 3 seconds): it checks
// the release holds the program, keeps the old program (and every other file
// the release replaces) aside, copies the release over the installation,
// restores what it kept on any failure, starts the new program with
// `arguments` and cleans up. Every step is logged with a time stamp.
QString shellUpdateScript(const UpdateScriptPaths &paths, qint64 pid, const QStringList &arguments);

// The same for Windows as a command script (CR LF line ends), which asks for
// administrator rights and copies with robocopy.
QString batchUpdateScript(const UpdateScriptPaths &paths, qint64 pid);

// `text` as one single-quoted shell word.
QString shellQuote(const QString &text);

} // namespace corvane

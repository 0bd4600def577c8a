/*
 * Builds the text of the scripts that swap a running installation for an unpacked release. There
 * are two: a POSIX shell script and a Windows command script. Each is a raw-string template whose
 * @NAME@ placeholders are replaced with the given paths and the process id; the shell script also
 * gets the restart arguments. The shell version passes every path and argument through shellQuote,
 * so each one reaches the script as one word. The command version inserts paths as they are and
 * converts its line ends to CR LF afterwards.
 */
#include "stores/update/UpdateScript.h"

namespace corvane {

// The name is chosen at compile time, so it matches the EXENAME that each script's template looks
// for in the unpacked release on the same platform.
QString releaseProgramName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("corvane.exe");
#else
    return QStringLiteral("corvane");
#endif
}

// Inside single quotes the shell takes every character literally, and a quote cannot be escaped
// there, so each quote becomes '\'' (close the quote, an escaped quote, reopen). Example: it's
// becomes 'it'\''s'. An empty text gives '', which is still one empty word.
QString shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Arguments are quoted one by one before the template is filled, so an argument holding spaces or
// quotes stays a single word on the new program's command line.
QString shellUpdateScript(const UpdateScriptPaths &paths, qint64 pid, const QStringList &arguments)
{
    QStringList quotedArguments;
    for (const QString &argument : arguments) {
        quotedArguments << shellQuote(argument);
    }
    // The script touches no file until the old process has gone, because it polls kill -0 once a
    // second after a three-second pause. Before copying, it keeps aside every release file that
    // already exists in the installation, under the work folder's backup. restore() can then put
    // those files back when the copy fails or the program file is missing afterwards. The work
    // folder, backup included, is removed only after a successful copy.
    QString script = QStringLiteral(R"SH(#!/bin/sh
# Corvane update: replaces the installation with the unpacked release once
# the program has ended.
LOG=@LOG@
EXE=@EXE@
EXTRACT=@EXTRACT@
APPDIR=@APPDIR@
UPDDIR=@UPDDIR@
PID=@PID@
EXENAME='corvane'
OLDNAME='corvane.old'
BACKUP="$UPDDIR/backup"

log() { printf '[%s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >> "$LOG"; }

# Puts back what the release was to replace: the other files first, then the program.
restore() {
    if [ -d "$BACKUP" ]; then
        cp -R -P -p "$BACKUP/." "$APPDIR/" >> "$LOG" 2>&1
    fi
    if [ -e "$APPDIR/$OLDNAME" ]; then
        mv -f "$APPDIR/$OLDNAME" "$EXE" >> "$LOG" 2>&1
    fi
}

log "Update started"
log "Extract: $EXTRACT"
log "Target:  $APPDIR"
sleep 3
while kill -0 "$PID" 2>/dev/null; do
    sleep 1
done

if [ ! -f "$EXTRACT/$EXENAME" ]; then
    log "FATAL: new exe not found in extract"
    exit 1
fi

log "Target exe before:"
ls -l "$EXE" >> "$LOG" 2>&1

log "Deleting old .old.exe..."
rm -f "$APPDIR/$OLDNAME" >> "$LOG" 2>&1

log "Keeping aside the files the release replaces..."
rm -rf "$BACKUP"
if ! (cd "$EXTRACT" && find . ! -type d ! -path "./$EXENAME" -print) > "$UPDDIR/files"; then
    log "FATAL: cannot list the release"
    exit 1
fi
while IFS= read -r f; do
    if [ -e "$APPDIR/$f" ] || [ -L "$APPDIR/$f" ]; then
        mkdir -p "$BACKUP/$(dirname "$f")" && cp -P -p "$APPDIR/$f" "$BACKUP/$f" >> "$LOG" 2>&1 || {
            log "FATAL: cannot keep $f aside"
            exit 1
        }
    fi
done < "$UPDDIR/files"

log "Renaming current exe..."
if ! mv -f "$EXE" "$APPDIR/$OLDNAME" >> "$LOG" 2>&1; then
    log "WARN: rename failed, trying direct copy"
fi

log "Copying files..."
# Reported on robocopy's scale (8 and above: failed), so the log reads the
# same on every system.
if cp -R -P "$EXTRACT/." "$APPDIR/" >> "$LOG" 2>&1; then
    RC=0
else
    RC=8
fi
log "robocopy exit: $RC (0-7 = ok)"
if [ "$RC" -ge 8 ]; then
    log "robocopy FAILED, restoring old exe"
    restore
    exit 1
fi

log "Target exe after:"
ls -l "$EXE" >> "$LOG" 2>&1
if [ ! -f "$EXE" ]; then
    log "FATAL: exe missing after copy, restoring"
    restore
    exit 1
fi
chmod u+x "$EXE" >> "$LOG" 2>&1

log "Deleting old exe..."
rm -f "$APPDIR/$OLDNAME" >> "$LOG" 2>&1

log "Cleanup update dir..."
rm -rf "$UPDDIR" 2>> "$LOG"

log "Launching app..."
nohup "$EXE"@ARGUMENTS@ > /dev/null 2>&1 &
log "Done"
exit 0
)SH");
    // Each path is quoted before insertion because the template assigns placeholders directly as
    // shell variable values; an unquoted path with a space would split the assignment into a
    // command.
    script.replace(QLatin1String("@LOG@"), shellQuote(paths.log));
    script.replace(QLatin1String("@EXE@"), shellQuote(paths.program));
    script.replace(QLatin1String("@EXTRACT@"), shellQuote(paths.extract));
    script.replace(QLatin1String("@APPDIR@"), shellQuote(paths.appDir));
    script.replace(QLatin1String("@UPDDIR@"), shellQuote(paths.workDir));
    // The process id is a plain number, so it goes in unquoted.
    script.replace(QLatin1String("@PID@"), QString::number(pid));
    // With no arguments nothing is inserted. Otherwise a leading space separates the list from
    // "$EXE"; for example, arguments a and "b c" give "$EXE" 'a' 'b c'.
    script.replace(QLatin1String("@ARGUMENTS@"),
                   quotedArguments.isEmpty() ? QString() : QLatin1Char(' ') + quotedArguments.join(QLatin1Char(' ')));
    return script;
}

// The command script first checks for administrator rights with net session. Without them, it
// starts itself again elevated through PowerShell and exits, so the remaining steps run only in
// the elevated copy. It keeps only the old program aside, not the other replaced files.
QString batchUpdateScript(const UpdateScriptPaths &paths, qint64 pid)
{
    QString script = QStringLiteral(R"BAT(@echo off
setlocal enabledelayedexpansion
net session >nul 2>&1
if errorlevel 1 (
    powershell -NoProfile -Command "Start-Process -FilePath '%~f0' -Verb RunAs"
    exit /b
)
set "LOG=@LOG@"
set "EXE=@EXE@"
set "EXTRACT=@EXTRACT@"
set "APPDIR=@APPDIR@"
set "UPDDIR=@UPDDIR@"
set "EXENAME=corvane.exe"
set "OLDNAME=corvane.old.exe"
echo [!date! !time!] Update started>>"!LOG!"
echo [!date! !time!] Extract: !EXTRACT!>>"!LOG!"
echo [!date! !time!] Target:  !APPDIR!>>"!LOG!"
timeout /t 3 /nobreak >nul
:waitforexit
tasklist /fi "PID eq @PID@" /nh 2>nul | find " @PID@ " >nul
if not errorlevel 1 (
    timeout /t 1 /nobreak >nul
    goto waitforexit
)
if not exist "!EXTRACT!\!EXENAME!" (
    echo [!date! !time!] FATAL: new exe not found in extract>>"!LOG!"
    pause
    exit /b 1
)
echo [!date! !time!] Target exe before:>>"!LOG!"
dir "!EXE!">>"!LOG!" 2>&1
echo [!date! !time!] Deleting old .old.exe...>>"!LOG!"
del /f /q "!APPDIR!\!OLDNAME!">>"!LOG!" 2>&1
echo [!date! !time!] Renaming current exe...>>"!LOG!"
move /y "!EXE!" "!APPDIR!\!OLDNAME!">>"!LOG!" 2>&1
if errorlevel 1 echo [!date! !time!] WARN: rename failed, trying direct copy>>"!LOG!"
echo [!date! !time!] Copying files...>>"!LOG!"
robocopy "!EXTRACT!" "!APPDIR!" /E /R:5 /W:2 /NP>>"!LOG!" 2>&1
set RC=!errorlevel!
echo [!date! !time!] robocopy exit: !RC! (0-7 = ok)>>"!LOG!"
if !RC! geq 8 (
    echo [!date! !time!] robocopy FAILED, restoring old exe>>"!LOG!"
    if exist "!APPDIR!\!OLDNAME!" move /y "!APPDIR!\!OLDNAME!" "!EXE!">>"!LOG!" 2>&1
    pause
    exit /b 1
)
echo [!date! !time!] Target exe after:>>"!LOG!"
dir "!EXE!">>"!LOG!" 2>&1
if not exist "!EXE!" (
    echo [!date! !time!] FATAL: exe missing after copy, restoring>>"!LOG!"
    if exist "!APPDIR!\!OLDNAME!" move /y "!APPDIR!\!OLDNAME!" "!EXE!">>"!LOG!" 2>&1
    pause
    exit /b 1
)
echo [!date! !time!] Deleting old exe...>>"!LOG!"
del /f /q "!APPDIR!\!OLDNAME!">>"!LOG!" 2>&1
echo [!date! !time!] Cleanup update dir...>>"!LOG!"
rmdir /s /q "!UPDDIR!" 2>>"!LOG!"
echo [!date! !time!] Launching app...>>"!LOG!"
start "" "!EXE!"
echo [!date! !time!] Done>>"!LOG!"
endlocal
exit /b 0
)BAT");
    script.replace(QLatin1String("@LOG@"), paths.log);
    script.replace(QLatin1String("@EXE@"), paths.program);
    script.replace(QLatin1String("@EXTRACT@"), paths.extract);
    script.replace(QLatin1String("@APPDIR@"), paths.appDir);
    script.replace(QLatin1String("@UPDDIR@"), paths.workDir);
    // The id appears twice in the template, in the tasklist filter and in the find pattern padded
    // with spaces. That padding keeps process 12 from matching a line for process 123.
    script.replace(QLatin1String("@PID@"), QString::number(pid));
    // Line ends are converted last, after every substitution, so the whole script, including
    // anything the replacements brought in, ends its lines with CR LF.
    script.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return script;
}

} // namespace corvane

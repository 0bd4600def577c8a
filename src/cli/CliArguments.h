#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace corvane::cli {

// A command line that does not follow the usage: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CliArguments {
    std::optional<QString> profileDir;
    std::optional<QString> relay;
    std::optional<QString> relayCert; // PEM certificate the relay's TLS is pinned to
    std::optional<QString> torProxy;  // HOST:PORT of the SOCKS5 proxy of Tor mode, stored
    bool verbose = false;
    QString command;
    // The command's own arguments, in order, and its options by name
    // (without the dashes).
    QStringList positional;
    QMap<QString, QString> options;
    // recover: ask for the password on the terminal.
    bool askPassword = false;
    // --help or --version: the text to print before exiting with status 0.
    std::optional<QString> exitText;

    QString option(const QString &name, const QString &fallback = {}) const { return options.value(name, fallback); }
};

// Reads argv (without the program name). Throws UsageError. For --help and
// --version it gives only exitText.
CliArguments parseArguments(const QStringList &args);

// Whole numbers for --timeout, --seconds and --count. Throws UsageError.
int positiveNumber(const CliArguments &args, const QString &name, int fallback);

QString usageText();

} // namespace corvane::cli

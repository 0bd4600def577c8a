/*
 * Turns the command-line words of corvane-cli into a CliArguments value using CLI11. One table
 * describes each command's positionals and options. parseArguments builds a CLI11 app from that
 * table, binds every value to storage in local maps, parses, and copies out only the command that
 * was parsed. Help and version requests come back as exitText, and every usage problem is thrown
 * as UsageError with the command's name in front. positiveNumber reads numeric options later, and
 * usageText is a hand-written summary.
 */
#include "CliArguments.h"

#include "stores/update/BuildSettings.h"

#include <CLI/CLI.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::cli {
namespace {

// One command: its positional names and the options it takes.
struct CommandSpec {
    // The word that selects the command; it is also the key of every map in parseArguments.
    const char *name;
    const char *help;
    std::vector<std::pair<const char *, const char *>> positionals; // name, help
    // Options are listed here without dashes; "--" is added when they are registered and when they
    // are looked up.
    std::vector<std::pair<const char *, const char *>> options;     // name without dashes, help
};

// Built once, on the first call, and shared by every parse after that.
const std::vector<CommandSpec> &commandSpecs()
{
    // "settings", "group" and "recover" get extra arguments in parseArguments beyond what this
    // table lists.
    static const std::vector<CommandSpec> specs = {
        {"register",
         "create the identity and register it with the relay",
         {{"NAME", "your display name"}},
         {}},
        {"whoami", "show the identity as JSON", {}, {}},
        {"invite", "print the invite string", {}, {}},
        {"add",
         "add a direct chat; prints its id",
         {{"NAME", "the contact's name"}, {"KEY", "an X25519 public key, an invite or a contact string"}},
         {}},
        {"chats", "list the chats, one JSON object per line", {}, {}},
        {"send",
         "send a message; prints its status",
         {{"CHAT_ID", "the chat"}, {"TEXT", "the message"}},
         {{"wait", "wait for a receipt: delivered or read"}, {"timeout", "seconds to wait (default 30)"}}},
        {"listen",
         "print received messages, one JSON object per line",
         {},
         {{"seconds", "stop this many seconds after what waited at the relay has come"},
          {"count", "stop after this many messages"}}},
        {"sync",
         "receive what waits at the relay, print it like listen, and stop once it is stored and acknowledged",
         {},
         {}},
        {"messages", "the chat's messages, one JSON object per line", {{"CHAT_ID", "the chat"}}, {}},
        {"fingerprint", "emoji, numeric and hex fingerprints as JSON", {{"CHAT_ID", "the chat"}}, {}},
        {"typing",
         "show the contact that you are typing, for a while",
         {{"CHAT_ID", "the chat"}},
         {{"seconds", "how long (default 5)"}}},
        {"verify", "mark the contact verified", {{"CHAT_ID", "the chat"}}, {}},
        {"phrase", "print the 12 recovery words", {}, {}},
        {"recover",
         "read the words from standard input and install the identity",
         {},
         {{"password-file", "read the recovery password from this file"}}},
        {"logout", "erase the identity and all local data of the profile", {}, {}},
        {"settings", "show the settings as JSON; settings set KEY VALUE changes one", {}, {}},
        {"group",
         "groups: create NAME CHAT_ID..., add|remove GROUP_ID CHAT_ID..., rename GROUP_ID NAME, "
         "leave GROUP_ID, members GROUP_ID",
         {},
         {}},
        {"update",
         "check: print the newer release on offer, or \"up to date\"; prepare: download, verify and unpack it "
         "and print the update script's path (without running it)",
         {{"ACTION", "check or prepare"}},
         {}},
    };
    return specs;
}

} // namespace

CliArguments parseArguments(const QStringList &args)
{
    CLI::App app{"corvane-cli: a scriptable Corvane client on the desktop app's profile files",
                 "corvane-cli"};
    app.set_version_flag("--version", appVersion().toStdString());
    // With fallthrough, "send C1 hi --profile DIR" still sets the top-level --profile.
    app.fallthrough(); // --verbose, --profile and --relay also after the command
    // A call with no command fails as a required error, which is turned below into "no command
    // given".
    app.require_subcommand(1);

    std::string profileDir;
    std::string relay;
    bool verbose = false;
    // The option pointers are kept so that count() can later tell whether each option was given at
    // all.
    CLI::Option *profileOption = app.add_option("--profile", profileDir, "keep every file under DIR");
    std::string relayCert;
    CLI::Option *relayOption = app.add_option("--relay", relay, "the relay as [https://]HOST:PORT");
    CLI::Option *relayCertOption =
        app.add_option("--relay-cert", relayCert, "trust only this PEM certificate for the relay's TLS");
    app.add_flag("--verbose", verbose, "log to standard error");
    std::string torProxy;
    CLI::Option *torProxyOption =
        app.add_option("--tor-proxy", torProxy, "the SOCKS5 proxy of Tor mode as HOST:PORT (kept in the settings)");

    // CLI11 writes straight into these fields, so they must not move once they are bound.
    struct Parsed {
        std::vector<std::string> positionals;
        std::map<std::string, std::string> options;
    };
    // A std::map keeps its elements in place as more are inserted, so the references into it taken
    // in the loop stay valid.
    std::map<std::string, Parsed> values;
    std::map<std::string, CLI::App *> commands;
    CLI::Option *passwordOption = nullptr;
    std::vector<std::string> passwordValue;
    CLI::App *settingsSet = nullptr;
    std::string settingKey;
    std::string settingValue;
    std::vector<std::string> groupArgs;
    for (const CommandSpec &spec : commandSpecs()) {
        CLI::App *command = app.add_subcommand(spec.name, spec.help);
        commands[spec.name] = command;
        Parsed &parsed = values[spec.name];
        // Sized before binding, because each add_option holds a reference to its slot and a later
        // resize could move it.
        parsed.positionals.resize(spec.positionals.size());
        for (std::size_t i = 0; i < spec.positionals.size(); ++i) {
            // Every positional is required, so a missing CHAT_ID fails the parse.
            command->add_option(spec.positionals[i].first, parsed.positionals[i], spec.positionals[i].second)
                ->required();
        }
        for (const auto &[name, help] : spec.options) {
            // Using the key here inserts an entry, so every declared option has one whether given
            // or not. Copying out must therefore check count().
            command->add_option(std::string("--") + name, parsed.options[name], help);
        }
        if (std::string(spec.name) == "settings") {
            // Nested, so "settings set tor on" parses as the settings command with set as its
            // subcommand.
            settingsSet = command->add_subcommand(
                "set", "auto-delete 5m|1h|24h|7d|off, tor on|off or notifications-preview on|off");
            settingsSet->add_option("KEY", settingKey, "auto-delete, tor or notifications-preview")->required();
            settingsSet->add_option("VALUE", settingValue, "the new value")->required();
        }
        if (std::string(spec.name) == "group") {
            // expected(1, -1) takes one or more words, so "group rename G1 Team" yields three.
            command->add_option("ARGS", groupArgs, "the action and its arguments")->required()->expected(1, -1);
        }
        // --password may appear with no value; a value, if given, is rejected after parsing.
        if (std::string(spec.name) == "recover") {
            // Never the password itself on the command line: alone, it asks.
            passwordOption = command
                                 ->add_option("--password", passwordValue,
                                              "ask for the recovery password on the terminal (without echo)")
                                 ->expected(0, 1);
        }
    }

    std::vector<std::string> argv;
    // Example: ["send", "C1", "hi"] is handed over as ["hi", "C1", "send"].
    for (qsizetype i = args.size() - 1; i >= 0; --i) {
        argv.push_back(args[i].toStdString()); // CLI11 takes them last first
    }
    CliArguments out;
    // Help and version requests end parsing with an exception; their text goes back in exitText
    // for the caller to print, and no command is set.
    try {
        app.parse(argv);
    } catch (const CLI::CallForHelp &) {
        out.exitText = QString::fromStdString(app.help());
        return out;
    } catch (const CLI::CallForAllHelp &) {
        out.exitText = QString::fromStdString(app.help("", CLI::AppFormatMode::All));
        return out;
    } catch (const CLI::CallForVersion &) {
        out.exitText = QStringLiteral("corvane-cli ") + appVersion() + QLatin1Char('\n');
        return out;
    } catch (const CLI::ParseError &e) {
        std::string command;
        // Finds which command was reached before the error, to name it in the message; if several
        // were parsed, the last in name order wins.
        for (const auto &[name, sub] : commands) {
            if (sub->parsed()) {
                command = name;
            }
        }
        // With no command recognised, the words CLI11 left unparsed decide the message: none gives
        // "no command given", otherwise the first is named as an unknown command.
        if (command.empty() && dynamic_cast<const CLI::RequiredError *>(&e)) {
            const std::vector<std::string> rest = app.remaining();
            throw UsageError(rest.empty() ? std::string("no command given") : "unknown command " + rest.front());
        }
        // Example: "send C1" gives "send: " followed by CLI11's text about the missing TEXT.
        throw UsageError(command.empty() ? std::string(e.what()) : command + ": " + e.what());
    }

    // Options that were left out stay at the defaults of out rather than becoming empty strings.
    if (profileOption->count() > 0) {
        out.profileDir = QString::fromStdString(profileDir);
    }
    if (relayOption->count() > 0) {
        out.relay = QString::fromStdString(relay);
    }
    if (relayCertOption->count() > 0) {
        out.relayCert = QString::fromStdString(relayCert);
    }
    if (torProxyOption->count() > 0) {
        out.torProxy = QString::fromStdString(torProxy);
    }
    out.verbose = verbose;
    // Only the command CLI11 parsed is copied out, and its positionals keep the table's order.
    for (const auto &[name, command] : commands) {
        if (!command->parsed()) {
            continue;
        }
        out.command = QString::fromStdString(name);
        const Parsed &parsed = values[name];
        for (const std::string &value : parsed.positionals) {
            out.positional.append(QString::fromStdString(value));
        }
        for (const auto &[option, value] : parsed.options) {
            // Only options actually given are copied; for example, "--wait read" yields
            // options["wait"] = "read".
            if (command->count(std::string("--") + option) > 0) {
                out.options.insert(QString::fromStdString(option), QString::fromStdString(value));
            }
        }
    }
    // "settings set auto-delete 1h" yields command "settings" and positional ["set",
    // "auto-delete", "1h"]; plain "settings" yields no positionals.
    if (settingsSet && settingsSet->parsed()) {
        out.positional = {QStringLiteral("set"), QString::fromStdString(settingKey),
                          QString::fromStdString(settingValue)};
    }
    // group has no table positionals, so its words make up the whole list.
    if (out.command == QLatin1String("group")) {
        for (const std::string &arg : groupArgs) {
            out.positional.append(QString::fromStdString(arg));
        }
    }
    if (out.command == QLatin1String("recover")) {
        // A non-empty value after --password means the password itself was typed on the command
        // line, and that is refused.
        if (!passwordValue.empty() && !passwordValue.front().empty()) {
            throw UsageError(
                "the password is not taken on the command line: give --password alone to be asked "
                "for it, or --password-file FILE");
        }
        // --password alone means asking on the terminal; giving --password-file as well makes the
        // call fail.
        out.askPassword = passwordOption && passwordOption->count() > 0;
        if (out.askPassword && out.options.contains(QStringLiteral("password-file"))) {
            throw UsageError("--password and --password-file do not go together");
        }
    }
    return out;
}

// An absent option gives the fallback. "10" gives 10, while "0", "-3" or "ten" throw a usage error
// naming the option.
int positiveNumber(const CliArguments &args, const QString &name, int fallback)
{
    if (!args.options.contains(name)) {
        return fallback;
    }
    bool ok = false;
    const int value = args.options.value(name).toInt(&ok);
    if (!ok || value <= 0) {
        throw UsageError(("--" + name + " needs a whole number above 0").toStdString());
    }
    return value;
}

// Kept apart from commandSpecs, so changing a command means changing both.
QString usageText()
{
    return QStringLiteral(
        "usage: corvane-cli [--profile DIR] [--relay [https://]HOST:PORT] [--relay-cert FILE] [--tor-proxy HOST:PORT]\n"
        "                   [--verbose] COMMAND\n"
        "  register NAME                  create the identity and register it with the relay\n"
        "  whoami                         show the identity as JSON\n"
        "  invite                         print the invite string\n"
        "  add NAME KEY|INVITE|CONTACT    add a direct chat; prints its id\n"
        "  chats                          list the chats, one JSON object per line\n"
        "  send CHAT_ID TEXT [--wait delivered|read] [--timeout SECONDS]\n"
        "  listen [--seconds N] [--count N]\n"
        "  sync                           receive what waits at the relay; stop once it is stored and acknowledged\n"
        "  messages CHAT_ID               the chat's messages, one JSON object per line\n"
        "  fingerprint CHAT_ID            emoji, numeric and hex fingerprints as JSON\n"
        "  verify CHAT_ID                 mark the contact verified\n"
        "  phrase                         print the 12 recovery words\n"
        "  recover [--password | --password-file FILE]\n"
        "                                 read the words from standard input and install the identity\n"
        "  logout                         erase the identity and all local data of the profile\n"
        "  settings                       show the settings as JSON\n"
        "  settings set auto-delete 5m|1h|24h|7d|off, settings set tor on|off,\n"
        "  settings set notifications-preview on|off\n"
        "  group create NAME CHAT_ID...   create a group of these contacts; prints its id\n"
        "  group add|remove GROUP_ID CHAT_ID..., group rename GROUP_ID NAME, group leave GROUP_ID\n"
        "  group members GROUP_ID         the members, one JSON object per line\n"
        "  update check|prepare           the newer release on offer; prepare downloads, verifies and unpacks it\n"
        "  corvane-cli --help, corvane-cli COMMAND --help, corvane-cli --version\n");
}

} // namespace corvane::cli

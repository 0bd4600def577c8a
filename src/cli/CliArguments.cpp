#include "CliArguments.h"

#include <QHash>

namespace corvane::cli {
namespace {

struct CommandShape {
    int minArgs;
    int maxArgs;
    QStringList options;
};

const QHash<QString, CommandShape> &commands()
{
    static const QHash<QString, CommandShape> shapes = {
        {QStringLiteral("register"), {1, 1, {}}},
        {QStringLiteral("whoami"), {0, 0, {}}},
        {QStringLiteral("invite"), {0, 0, {}}},
        {QStringLiteral("add"), {2, 2, {}}},
        {QStringLiteral("chats"), {0, 0, {}}},
        {QStringLiteral("send"), {2, 2, {QStringLiteral("wait"), QStringLiteral("timeout")}}},
        {QStringLiteral("listen"), {0, 0, {QStringLiteral("seconds"), QStringLiteral("count")}}},
        {QStringLiteral("messages"), {1, 1, {}}},
        {QStringLiteral("fingerprint"), {1, 1, {}}},
        {QStringLiteral("verify"), {1, 1, {}}},
        {QStringLiteral("phrase"), {0, 0, {}}},
        {QStringLiteral("recover"), {0, 0, {QStringLiteral("password")}}},
        {QStringLiteral("logout"), {0, 0, {}}},
    };
    return shapes;
}

// "--name value" or "--name=value"; advances i past what it used.
std::pair<QString, QString> takeOption(const QStringList &args, qsizetype &i)
{
    const QString arg = args[i].mid(2);
    const qsizetype equals = arg.indexOf(u'=');
    if (equals >= 0) {
        return {arg.left(equals), arg.mid(equals + 1)};
    }
    if (i + 1 >= args.size()) {
        throw UsageError(("--" + arg + " needs a value").toStdString());
    }
    ++i;
    return {arg, args[i]};
}

} // namespace

CliArguments parseArguments(const QStringList &args)
{
    CliArguments parsed;
    qsizetype i = 0;
    for (; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--verbose")) {
            parsed.verbose = true;
        } else if (arg.startsWith(QLatin1String("--profile")) || arg.startsWith(QLatin1String("--relay"))) {
            auto [name, value] = takeOption(args, i);
            if (name == QLatin1String("profile")) {
                parsed.profileDir = value;
            } else if (name == QLatin1String("relay")) {
                parsed.relay = value;
            } else if (name == QLatin1String("relay-cert")) {
                parsed.relayCert = value;
            } else {
                throw UsageError(("unknown option --" + name).toStdString());
            }
        } else if (arg.startsWith(QLatin1String("-")) && arg != QLatin1String("-")) {
            throw UsageError(("unknown option " + arg).toStdString());
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        throw UsageError("no command given");
    }
    parsed.command = args[i++];
    const auto shape = commands().constFind(parsed.command);
    if (shape == commands().cend()) {
        throw UsageError(("unknown command " + parsed.command).toStdString());
    }
    bool onlyPositional = false;
    for (; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (!onlyPositional && arg == QLatin1String("--")) {
            onlyPositional = true;
        } else if (!onlyPositional && arg.startsWith(QLatin1String("--"))) {
            auto [name, value] = takeOption(args, i);
            if (name == QLatin1String("verbose") && value.isEmpty()) {
                parsed.verbose = true;
                continue;
            }
            if (!shape->options.contains(name)) {
                throw UsageError(("unknown option --" + name + " for " + parsed.command).toStdString());
            }
            parsed.options.insert(name, value);
        } else {
            parsed.positional.append(arg);
        }
    }
    if (parsed.positional.size() < shape->minArgs || parsed.positional.size() > shape->maxArgs) {
        throw UsageError(("wrong number of arguments for " + parsed.command).toStdString());
    }
    return parsed;
}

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

QString usageText()
{
    return QStringLiteral(
        "usage: corvane-cli [--profile DIR] [--relay [https://]HOST:PORT] [--relay-cert FILE] [--verbose] COMMAND\n"
        "  register NAME                  create the identity and register it with the relay\n"
        "  whoami                         show the identity as JSON\n"
        "  invite                         print the invite string\n"
        "  add NAME KEY|INVITE|CONTACT    add a direct chat; prints its id\n"
        "  chats                          list the chats, one JSON object per line\n"
        "  send CHAT_ID TEXT [--wait delivered|read] [--timeout SECONDS]\n"
        "  listen [--seconds N] [--count N]\n"
        "  messages CHAT_ID               the chat's messages, one JSON object per line\n"
        "  fingerprint CHAT_ID            emoji, numeric and hex fingerprints as JSON\n"
        "  verify CHAT_ID                 mark the contact verified\n"
        "  phrase                         print the 12 recovery words\n"
        "  recover [--password P]         read the words from standard input and install the identity\n"
        "  logout                         erase the identity and all local data of the profile\n");
}

} // namespace corvane::cli

/*
 * Runs each command-line subcommand as a coroutine over one CliSession; runCommand picks the
 * coroutine by command name and returns its exit status. A typical command loads the profile,
 * checks the identity or chat it needs, goes online if it talks to the relay, acts, and awaits
 * finish() before it prints or throws, so changes are saved even on failure. Results go to stdout
 * as plain lines or as one JSON object per line, and problems are thrown as CliError or
 * UsageError. Waiting is done by awaiting ChatNotifier signals or a 100 ms timer against a
 * deadline. SIGINT and SIGTERM set a shared flag that ends those waits.
 */
#include "CliCommands.h"

#include "CliGroups.h"
#include "CliOutput.h"
#include "CliSession.h"
#include "CliUpdate.h"

#include "crypto/CryptoFFI.h"
#include "crypto/EmojiFingerprint.h"
#include "i18n/S.h"
#include "models/ContactString.h"
#include "stores/IdentityClaim.h"
#include "stores/LocaleNotifier.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace corvane::cli {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Set only by the signal handlers installed in runCommand and read by the wait loops; nothing here
// clears it. It is atomic because a signal handler writes it while the event loop reads it.
std::atomic<bool> g_interrupted{false};

// How long the relay may take to hand out what it held for this client.
constexpr std::chrono::seconds kCaughtUpWait{60};

std::string utf8(const QString &text)
{
    // QString::toStdString encodes as UTF-8, which is what nlohmann JSON requires of its strings.
    return text.toStdString();
}

Json textOrNull(const std::optional<QString> &text)
{
    // An absent value becomes JSON null rather than an empty string, so the output tells "missing"
    // apart from "empty".
    return text ? Json(utf8(*text)) : Json(nullptr);
}

const Chat &requireChat(const CliSession &session, const QString &chatId)
{
    // Several commands call this only for the throw, to fail early with a readable message before
    // going online.
    const Chat *chat = session.chat.state().findChat(chatId);
    if (!chat) {
        throw CliError(("no chat with id " + chatId).toStdString());
    }
    return *chat;
}

std::optional<MessageStatus> statusOf(const CliSession &session, const QString &chatId,
                                      const QString &messageId)
{
    // QMap::value gives an empty list for an unknown chat id, so an unknown chat or message both
    // end in nullopt.
    for (const Message &message : session.chat.state().messages.value(chatId)) {
        if (message.id() == messageId) {
            return message.status();
        }
    }
    return std::nullopt;
}

bool reached(std::optional<MessageStatus> status, MessageStatus wanted)
{
    // No known status never counts as reached.
    if (!status) {
        return false;
    }
    // Read is the later stage, so it also satisfies a wait for delivered. For example, wanted
    // delivered with status read gives true, but wanted read with status delivered gives false.
    if (wanted == MessageStatus::read) {
        return *status == MessageStatus::read;
    }
    return *status == MessageStatus::delivered || *status == MessageStatus::read;
}

// Why the relay cannot be reached, as the user is told.
std::string unreachable(CliSession &s)
{
    const QString &problem = s.chat.relay().connectionProblem();
    // A specific connection problem, such as the Tor proxy failing, is preferred; only when it is
    // empty does the generic text with the relay address appear.
    return (problem.isEmpty() ? "cannot reach the relay at " + s.relay.toString() : problem).toStdString();
}

bool isHexKey(const QString &key)
{
    // Compiled once. The anchors require exactly 64 characters, which is 32 bytes in hex, with no
    // spaces or prefix.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return hex.match(key).hasMatch();
}

// The file's text without the line break an editor leaves at its end.
QString readPasswordFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CliError(("cannot read the password file " + path + ": " + file.errorString()).toStdString());
    }
    QString text = QString::fromUtf8(file.readAll());
    // Only one trailing line break is removed, CRLF or LF. "pw\n\n" becomes "pw\n", and any other
    // spaces stay part of the password.
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(text.endsWith(QLatin1String("\r\n")) ? 2 : 1);
    }
    return text;
}

// One line typed on the controlling terminal, not shown while typed.
QString askPasswordOnTerminal()
{
    // The terminal is opened directly rather than read through stdin, because recover has already
    // read stdin to its end for the recovery words.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) {
        throw CliError("there is no terminal to ask for the password on; use --password-file FILE");
    }
    auto closeTty = qScopeGuard([tty] { ::close(tty); });
    termios saved{};
    // tcgetattr fails when the device is not a terminal; then echo is left as it is and the
    // restore guard does nothing.
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        // Only ECHO is cleared. Canonical mode stays on, so read blocks until a whole line is
        // entered. TCSAFLUSH drops anything typed ahead.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    // Declared after closeTty, so it is destroyed first: the settings are restored while the
    // descriptor is still open.
    auto restore = qScopeGuard([&] {
        if (isTerminal) {
            ::tcsetattr(tty, TCSAFLUSH, &saved);
        }
    });
    const char prompt[] = "Recovery password: ";
    [[maybe_unused]] const auto shown = ::write(tty, prompt, sizeof prompt - 1);
    QByteArray line;
    char c = 0;
    // Reads one byte at a time up to the newline. End of file or a read error ends the loop and
    // keeps what was typed so far.
    while (::read(tty, &c, 1) == 1 && c != '\n') {
        line.append(c);
    }
    // With echo off the user's Enter is not shown, so a newline is written to keep later output
    // off the prompt line.
    [[maybe_unused]] const auto ended = ::write(tty, "\n", 1);
    // In raw input a terminal may send CR before LF; the CR is not part of the password.
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    QString password = QString::fromUtf8(line);
    // Overwrites the raw bytes after the decoded copy is made; the returned QString keeps its own
    // copy.
    line.fill('\0');
    return password;
}

QCoro::Task<int> registerCommand(CliSession &s, QString name)
{
    co_await s.load();
    // Both the registered flag and a user id are needed to refuse, so a half-finished earlier
    // registration does not block a new one.
    if (s.auth.state().isRegistered && s.auth.state().userId) {
        throw CliError(("this profile already has an identity (user id " + *s.auth.state().userId +
                        "); run logout first")
                           .toStdString());
    }
    name = name.trimmed();
    if (name.isEmpty()) {
        throw UsageError("the name must not be empty");
    }
    // The identity claim is built from the relay options, so it ties the new identity to the relay
    // this session uses.
    auto registering = s.auth.registerAccount(name, relayIdentityClaim(s.crypto, s.relayOptions()));
    co_await registering;
    co_await s.goOnline();
    const AuthState &me = s.identity();
    // Until the identity is bound the relay lets the user id do nothing.
    const std::optional<IdentityBinding> binding = s.chat.identityBinding();
    // finish() runs before each throw so the newly created identity is saved even though the
    // command fails.
    if (!binding || !binding->bound) {
        co_await s.finish();
        throw CliError(("the identity was created (user id " + *me.userId + "), but the relay at " +
                        s.relay.toString() +
                        " did not bind it: " + (binding ? binding->reason() : QStringLiteral("no answer")) +
                        "; the binding is tried again at the next send or listen")
                           .toStdString());
    }
    auto lookingUp = s.chat.relay().fetchIdentity(*me.userId);
    const std::optional<protocol::IdentityAnswer> known = co_await lookingUp;
    co_await s.finish();
    // The relay's copy must hold the same X25519 public key as this profile; a missing answer or a
    // different key both mean the relay did not register it.
    if (!known || known->x25519PublicKey != utf8(*me.x25519PublicKey)) {
        throw CliError(("the identity was created (user id " + *me.userId + "), but the relay at " +
                        s.relay.toString() +
                        " did not register it; it is registered again at the next send or listen")
                           .toStdString());
    }
    // Only the user id is printed, so scripts can capture it directly.
    printLine(*me.userId);
    co_return 0;
}

QCoro::Task<int> whoamiCommand(CliSession &s)
{
    co_await s.load();
    const AuthState &me = s.identity();
    Json out = Json::object();
    // The user id and X25519 key are dereferenced without a check, while the display name and
    // Ed25519 key may be null.
    out["user_id"] = utf8(*me.userId);
    out["display_name"] = textOrNull(me.displayName);
    out["x25519_public_key"] = utf8(*me.x25519PublicKey);
    out["ed25519_public_key"] = textOrNull(me.ed25519PublicKey);
    printJson(out);
    co_return 0;
}

QCoro::Task<int> inviteCommand(CliSession &s)
{
    co_await s.load();
    const AuthState &me = s.identity();
    printLine(inviteString(*me.userId, *me.x25519PublicKey, me.displayName));
    co_return 0;
}

QCoro::Task<int> addCommand(CliSession &s, QString name, QString keyOrString)
{
    co_await s.load();
    name = name.trimmed();
    QString key = keyOrString.trimmed();
    // A string with a scheme prefix is parsed as an invite or contact string; anything else must
    // be a bare 64-character hex key.
    if (hasSchemePrefix(key)) {
        const std::optional<ParsedContact> parsed = parseContactString(key);
        if (!parsed) {
            throw CliError("not a valid invite or contact string");
        }
        if (!isHexKey(parsed->key)) {
            throw CliError("not a valid invite or contact string: its key is not 64 hexadecimal characters");
        }
        key = parsed->key;
        // A name given on the command line overrides the name carried in the invite.
        if (name.isEmpty()) {
            name = parsed->name;
        }
    } else if (!isHexKey(key)) {
        throw CliError("the key must be 64 hexadecimal characters (an X25519 public key)");
    }
    if (name.isEmpty()) {
        throw UsageError("the name must not be empty");
    }
    // The lookup uses the first eight key characters as the chat id and accepts the hit only if
    // the full key matches. For key "ab12cd34…" it looks up chat "ab12cd34". An existing contact
    // prints its id and changes nothing, so finish is not needed.
    if (const Chat *existing = s.chat.state().findChat(key.left(8));
        existing && existing->peerPublicKey() == key) {
        printLine(existing->id());
        co_return 0;
    }
    const QString id = s.chat.addChat(name, key);
    co_await s.finish();
    printLine(id);
    co_return 0;
}

QCoro::Task<int> chatsCommand(CliSession &s)
{
    // The chat rows, not the whole history.
    auto loading = s.loadChatList();
    co_await loading;
    for (const Chat &chat : s.chat.state().chats) {
        Json out = Json::object();
        out["id"] = utf8(chat.id());
        out["name"] = utf8(chat.name());
        out["type"] = utf8(enumName(chat.type()));
        out["unread"] = chat.unreadCount();
        out["last_message"] = textOrNull(chat.lastMessage());
        out["trust"] = utf8(enumName(chat.peerTrustLevel()));
        // Marked when the chat's type says group but the groups store does not know the id.
        if (chat.type() == ChatType::group && !s.chat.groups().isGroup(chat.id())) {
            // A name registered on the relay, without members: it cannot send.
            out["old_group"] = true;
        }
        printJson(out);
    }
    co_return 0;
}

QCoro::Task<int> sendCommand(CliSession &s, CliArguments args)
{
    const QString chatId = args.positional[0];
    const QString text = args.positional[1];
    std::optional<MessageStatus> wanted;
    // The mere presence of --wait selects the mode; an empty or other value is a usage error
    // rather than "no wait".
    if (args.options.contains(QStringLiteral("wait"))) {
        const QString wait = args.option(QStringLiteral("wait"));
        if (wait == QLatin1String("delivered")) {
            wanted = MessageStatus::delivered;
        } else if (wait == QLatin1String("read")) {
            wanted = MessageStatus::read;
        } else {
            throw UsageError("--wait takes delivered or read");
        }
    }
    // Defaults to 30 seconds when --timeout is absent.
    const int timeoutSeconds = positiveNumber(args, QStringLiteral("timeout"), 30);

    // Checked before the profile is loaded, so an over-long message fails without touching the
    // relay.
    if (characterCount(text) > ChatNotifier::kMaxMessageLength) {
        throw CliError(("the message is " + QString::number(characterCount(text)) +
                        " characters long; the most is " + QString::number(ChatNotifier::kMaxMessageLength))
                           .toStdString());
    }
    co_await s.load();
    // The returned identity is discarded; it is called before the chat lookup and before going
    // online.
    s.identity();
    requireChat(s, chatId);
    co_await s.goOnline();
    if (const std::optional<QString> why = s.chat.whyCannotSend(chatId)) {
        co_await s.finish();
        throw CliError(why->toStdString());
    }
    // Without --wait an unreachable relay is tolerated, because the message can stay in the
    // outbox; waiting for a receipt needs a live connection.
    if (wanted && !s.chat.relay().isConnected()) {
        co_await s.finish();
        throw CliError(unreachable(s));
    }
    auto sending = s.chat.outgoing().send(chatId, text);
    const SendResult result = co_await sending;
    std::optional<QString> messageId = result.id;
    // A message sent from the outbox takes its wire id then.
    QObject renames;
    // The renames object is the connection's context, so the handler is disconnected when this
    // frame ends and never writes to messageId after it is gone.
    QObject::connect(&s.chat.outgoing(), &ChatOutgoing::messageRenamed, &renames,
                     [&messageId](const QString &, const QString &from, const QString &to) {
                         if (messageId == from) {
                             messageId = to;
                         }
                     });
    // No id means the message was not even stored in the chat.
    if (!messageId) {
        co_await s.finish();
        throw CliError(result.failure ? result.failure->toStdString() : "the message could not be added to the chat");
    }
    std::optional<MessageStatus> status = statusOf(s, chatId, *messageId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // Behind messages that waited in the outbox, it goes out in its turn.
    auto waitsItsTurn = [&] {
        return (status == MessageStatus::pending || status == MessageStatus::sending) &&
               s.chat.outgoing().outbox().isSending();
    };
    // A failed message is not waited on. Without --wait the loop runs only while the message sits
    // behind an outbox that is still sending.
    if (status != MessageStatus::failed && (wanted || waitsItsTurn())) {
        while ((wanted ? !reached(status, *wanted) : waitsItsTurn()) && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The wait is at least 1 ms, so a deadline that has just passed never produces a zero
            // timeout. For example, 0.4 ms left becomes 1 ms.
            const std::chrono::milliseconds wait = std::max(left, std::chrono::milliseconds(1));
            auto change = qCoro(&s.chat, &ChatNotifier::changed, wait);
            co_await change;
            // Re-read after every change, since the id may have been renamed and the status
            // updated.
            status = statusOf(s, chatId, *messageId);
        }
    }
    co_await s.finish();
    // The status name is printed before any error, so scripts see it even when the exit status is
    // 1.
    printLine(status ? enumName(*status) : QStringLiteral("unknown"));
    // A connection that cannot be made (the Tor proxy) is the cause of
    // whatever else failed after it, so it is named first.
    if (status == MessageStatus::failed && result.sessionError &&
        s.chat.relay().connectionProblem().isEmpty()) {
        printError(QStringLiteral("corvane-cli: error: the message was not sent: ") +
                   describe(*result.sessionError));
        co_return 1;
    }
    // A message that waits in the outbox has not gone out either; it goes
    // with the next command that goes online.
    if (status == MessageStatus::failed || status == MessageStatus::pending) {
        // Why, when it is known: the connection (Tor), or the relay limiting
        // requests and for how long.
        const QString &problem = s.chat.relay().connectionProblem();
        printError(QStringLiteral("corvane-cli: error: ") +
                   (!problem.isEmpty() ? problem
                    : result.failure
                        ? QStringLiteral("the message could not be posted to the relay: ") + *result.failure
                        : QStringLiteral("the message could not be posted to the relay")));
        co_return 1;
    }
    // For example, --wait read with the default timeout prints "no read receipt within 30 s".
    if (wanted && !reached(status, *wanted)) {
        printError(QStringLiteral("corvane-cli: error: no ") + enumName(*wanted) +
                   QStringLiteral(" receipt within ") + QString::number(timeoutSeconds) +
                   QStringLiteral(" s"));
        co_return 1;
    }
    co_return 0;
}

// Prints each received message, once it is stored, as one JSON line; counts them.
void printReceived(CliSession &s, int &received)
{
    // The connection is tied to s.chat and captures received by reference; each stored message
    // becomes one JSON line and increments the counter.
    QObject::connect(&s.chat, &ChatNotifier::messageReceived, &s.chat, [&s, &received](const Message &message) {
        Json out = Json::object();
        out["chat_id"] = utf8(message.chatId());
        out["id"] = utf8(message.id());
        // In a group: the member's user id.
        out["sender"] = utf8(s.chat.groups().isGroup(message.chatId()) ? message.senderId().left(8)
                                                                        : message.senderId());
        out["text"] = textOrNull(message.text());
        out["timestamp"] = message.timestamp().toMSecsSinceEpoch();
        printJson(out);
        ++received;
    });
}

// Online, or CliError.
QCoro::Task<> goOnlineOrThrow(CliSession &s)
{
    co_await s.goOnline();
    // goOnline may return without a connection, so the check is explicit; finish() runs before the
    // throw so loaded state is saved.
    if (!s.chat.relay().isConnected()) {
        co_await s.finish();
        throw CliError(unreachable(s));
    }
}

// Loads the profile, prints each received message (counting them) and goes
// online.
QCoro::Task<> startReceiving(CliSession &s, int &received)
{
    co_await s.load();
    s.identity();
    // The handler is connected before going online, so messages the relay hands out while
    // connecting are printed and counted too.
    printReceived(s, received);
    auto online = goOnlineOrThrow(s);
    co_await online;
}

// Waits until the relay has handed out everything it held for this client
// (and each message has been filed); false when it did not say so in time.
QCoro::Task<bool> waitUntilCaughtUp(CliSession &s)
{
    const auto deadline = std::chrono::steady_clock::now() + kCaughtUpWait;
    while (!s.chat.isCaughtUp() && !g_interrupted && std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The timeout is capped at 100 ms because the signal handler only sets a flag and cannot
        // wake the wait. The interrupt is therefore noticed within about 100 ms. With 250 ms left
        // the wait is 100 ms; with none left it is 1 ms.
        auto change = qCoro(&s.chat, &ChatNotifier::caughtUpChanged, std::min(std::max(left, 1ms), 100ms));
        co_await change;
    }
    // Returns the real state, so a timeout or an interrupt yields false unless catching up
    // finished.
    co_return s.chat.isCaughtUp();
}

QCoro::Task<int> listenCommand(CliSession &s, CliArguments args)
{
    const bool bySeconds = args.options.contains(QStringLiteral("seconds"));
    const bool byCount = args.options.contains(QStringLiteral("count"));
    // Both default to 0. With neither option the loop below ends only on SIGINT or SIGTERM.
    const int seconds = positiveNumber(args, QStringLiteral("seconds"), 0);
    const int count = positiveNumber(args, QStringLiteral("count"), 0);

    int received = 0;
    auto starting = startReceiving(s, received);
    co_await starting;
    // The seconds count from the moment what waited at the relay is through
    // (a relay that never says so: from when it should have).
    if (bySeconds) {
        auto catchingUp = waitUntilCaughtUp(s);
        co_await catchingUp;
    }
    // Only checked when --seconds was given.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    QTimer tick;
    tick.start(100ms);
    // Polls every 100 ms. Messages received during catch-up also count, so --count 3 can end as
    // soon as three queued messages have arrived.
    while (!g_interrupted && !(byCount && received >= count) &&
           !(bySeconds && std::chrono::steady_clock::now() >= deadline)) {
        co_await qCoro(tick).waitForTimeout();
    }
    co_await s.finish();
    co_return 0;
}

QCoro::Task<int> syncCommand(CliSession &s)
{
    int received = 0;
    auto starting = startReceiving(s, received);
    co_await starting;
    auto catchingUp = waitUntilCaughtUp(s);
    // Also false after an interrupt, which therefore ends sync with this error as well.
    if (!co_await catchingUp) {
        co_await s.finish();
        throw CliError(("the relay at " + s.relay.toString() + " did not hand out what it holds within " +
                        QString::number(kCaughtUpWait.count()) + " s")
                           .toStdString());
    }
    // Everything received is stored and acknowledged before this ends.
    co_await s.finish();
    co_return 0;
}

QCoro::Task<int> messagesCommand(CliSession &s, QString chatId)
{
    // That chat's rows, not the whole history.
    auto loading = s.loadChatList();
    co_await loading;
    auto reading = s.chat.loadWholeConversation(chatId);
    co_await reading;
    // A chat with stored messages but no chat row is still listed; the command fails only when
    // both are missing.
    if (!s.chat.state().findChat(chatId) && !s.chat.state().messages.contains(chatId)) {
        throw CliError(("no chat with id " + chatId).toStdString());
    }
    for (const Message &message : s.chat.state().messages.value(chatId)) {
        Json out = Json::object();
        out["id"] = utf8(message.id());
        out["outgoing"] = message.isOutgoing();
        out["status"] = utf8(enumName(message.status()));
        out["text"] = textOrNull(message.text());
        out["timestamp"] = message.timestamp().toMSecsSinceEpoch();
        // A group message of the user's: each member's status.
        if (const auto members = s.chat.groups().memberStatuses(message.id());
            message.isOutgoing() && !members.isEmpty()) {
            Json each = Json::object();
            for (auto it = members.cbegin(); it != members.cend(); ++it) {
                each[utf8(it.key())] = utf8(enumName(it.value()));
            }
            out["members"] = each;
        }
        printJson(out);
    }
    co_return 0;
}

QCoro::Task<int> fingerprintCommand(CliSession &s, QString chatId)
{
    co_await s.load();
    const AuthState &me = s.identity();
    const Chat &chat = requireChat(s, chatId);
    // A chat without a peer key, such as a group, has nothing to compare against.
    if (!chat.peerPublicKey()) {
        throw CliError(("chat " + chatId + " has no contact key").toStdString());
    }
    const QString own = *me.x25519PublicKey;
    const QString peer = *chat.peerPublicKey();
    Json emoji = Json::array();
    // The same argument order is used for all three forms, with the own key first and the peer's
    // second.
    for (const QString &symbol : EmojiFingerprint::generate(own, peer)) {
        emoji.push_back(utf8(symbol));
    }
    Json out = Json::object();
    out["emoji"] = emoji;
    out["numeric"] = utf8(EmojiFingerprint::generateNumeric(own, peer));
    out["qr"] = utf8(EmojiFingerprint::generateQR(own, peer));
    printJson(out);
    co_return 0;
}

QCoro::Task<int> typingCommand(CliSession &s, CliArguments args)
{
    const QString chatId = args.positional[0];
    const int seconds = positiveNumber(args, QStringLiteral("seconds"), 5);
    co_await s.load();
    s.identity();
    requireChat(s, chatId);
    co_await s.goOnline();
    if (!s.chat.relay().isConnected()) {
        co_await s.finish();
        throw CliError(unreachable(s));
    }
    s.chat.sendTypingIndicator(chatId, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    QTimer tick;
    tick.start(100ms);
    while (!g_interrupted && std::chrono::steady_clock::now() < deadline) {
        co_await qCoro(tick).waitForTimeout();
    }
    s.chat.sendTypingIndicator(chatId, false);
    co_await s.finish();
    co_return 0;
}

QCoro::Task<int> verifyCommand(CliSession &s, QString chatId)
{
    co_await s.load();
    requireChat(s, chatId);
    // Only marks the chat locally; nothing goes online.
    s.chat.markVerified(chatId);
    co_await s.finish();
    co_return 0;
}

QCoro::Task<int> phraseCommand(CliSession &s)
{
    co_await s.load();
    const AuthState &me = s.identity();
    if (!me.ed25519SecretKey) {
        throw CliError("this identity has no Ed25519 key, so it has no recovery phrase");
    }
    // The phrase is derived from both secret keys and printed as words separated by single spaces.
    printLine(s.crypto.deriveMnemonic(*me.x25519SecretKey, *me.ed25519SecretKey).join(u' '));
    co_return 0;
}

QCoro::Task<int> recoverCommand(CliSession &s, CliArguments args)
{
    co_await s.load();
    // The locale is loaded so the recovered identity's display name is in the user's language.
    LocaleNotifier locale(s.prefs);
    if (!locale.isLoaded()) {
        co_await qCoro(&locale, &LocaleNotifier::loaded);
    }
    QTextStream in(stdin);
    // All of stdin is read, and the words are split on any run of whitespace, so line breaks
    // between words do not matter.
    const QString wordsText = in.readAll().trimmed();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = wordsText.split(blanks);
    QString password;
    // --password-file takes precedence over asking; with neither the password stays empty.
    if (args.options.contains(QStringLiteral("password-file"))) {
        password = readPasswordFile(args.option(QStringLiteral("password-file")));
    } else if (args.askPassword) {
        password = askPasswordOnTerminal();
    }
    const CryptoMap secrets = s.crypto.recoverFromMnemonic(words, password);
    const QString x25519Secret = secrets.value(QStringLiteral("x25519_secret"));
    const QString ed25519Secret = secrets.value(QStringLiteral("ed25519_secret"));
    const CryptoMap publics = s.crypto.derivePublicKeys(x25519Secret, ed25519Secret);
    const QString displayName = S(locale.state().code).recoveredUser();
    const QString ed25519Public = publics.value(QStringLiteral("ed25519_public"));
    const QString x25519Public = publics.value(QStringLiteral("x25519_public"));
    auto installing =
        s.auth.recoverFromKeys(displayName, ed25519Public, ed25519Secret, x25519Public, x25519Secret);
    co_await installing;
    // The relay may still hand out the pre-key bundle of the installation
    // this identity had before; its secrets are gone. Going online now
    // registers the identity and uploads a fresh bundle, so contacts start
    // sessions this installation can answer.
    co_await s.goOnline();
    co_await s.finish();
    // Printed only after finish(), so the printed user id belongs to an identity already saved.
    printLine(*s.identity().userId);
    co_return 0;
}

Json settingsJson(const SettingsState &settings)
{
    Json out = Json::object();
    // When enabled the timer value is shown, such as "24h"; when disabled it is the literal "off".
    out["auto_delete"] = settings.autoDeleteEnabled ? utf8(settings.autoDeleteTimer) : std::string("off");
    out["tor"] = settings.torEnabled;
    out["tor_proxy"] = utf8(settings.torProxy);
    out["p2p"] = settings.p2pEnabled;
    out["notifications_sound"] = settings.notificationsSound;
    out["notifications_vibration"] = settings.notificationsVibration;
    out["notifications_preview"] = settings.notificationsPreview;
    return out;
}

bool onOff(const QString &key, const QString &value)
{
    // Only the exact lowercase words are accepted; "ON" or "yes" is a usage error.
    if (value == QLatin1String("on")) {
        return true;
    }
    if (value == QLatin1String("off")) {
        return false;
    }
    throw UsageError(("settings set " + key + " takes on or off").toStdString());
}

QCoro::Task<int> settingsCommand(CliSession &s, QStringList args)
{
    co_await s.load();
    SettingsNotifier &settings = s.settings();
    if (!args.isEmpty()) {
        // Index 0 is not read here. QStringList::value gives an empty string for a missing index,
        // so a missing key reports an unknown setting.
        const QString key = args.value(1);
        const QString value = args.value(2);
        if (key == QLatin1String("auto-delete")) {
            if (value == QLatin1String("off")) {
                // Turning auto-delete off keeps the stored timer, so only the enabled flag
                // changes.
                settings.setAutoDelete(false, settings.state().autoDeleteTimer);
            } else if (AutoDelete::lifetimeOf(value)) {
                settings.setAutoDelete(true, value);
            } else {
                throw UsageError("settings set auto-delete takes 5m, 1h, 24h, 7d or off");
            }
        } else if (key == QLatin1String("tor")) {
            settings.setTorEnabled(onOff(key, value));
        } else if (key == QLatin1String("notifications-preview")) {
            // nullopt leaves sound and vibration as they are; only the preview flag is set.
            settings.setNotifications(std::nullopt, std::nullopt, onOff(key, value));
        } else {
            throw UsageError(
                ("settings set: unknown setting " + key + " (auto-delete, tor or notifications-preview)")
                    .toStdString());
        }
    }
    // Auto-delete has done its work on the history by now: let it reach the disk.
    co_await s.finish();
    printJson(settingsJson(settings.state()));
    co_return 0;
}

QCoro::Task<int> logoutCommand(CliSession &s)
{
    co_await s.load();
    auto loggingOut = s.logout();
    co_await loggingOut;
    co_return 0;
}

} // namespace

QCoro::Task<int> runCommand(CliSession &session, CliArguments args)
{
    // Captureless lambdas convert to plain function pointers, as std::signal requires. They
    // replace the default handlers, so SIGINT and SIGTERM end the waits instead of the process.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });

    // Each command's task is made first and awaited after: GCC 12 mishandles
    // temporaries (the arguments' copies) inside a co_await expression.
    const QString command = args.command;
    // p[0] and p[1] are indexed below without a check, so the parser must already have ensured
    // each command has its positional arguments.
    const QStringList p = args.positional;
    QCoro::Task<int> task = [&]() -> QCoro::Task<int> {
        if (command == QLatin1String("register")) {
            return registerCommand(session, p[0]);
        }
        if (command == QLatin1String("whoami")) {
            return whoamiCommand(session);
        }
        if (command == QLatin1String("invite")) {
            return inviteCommand(session);
        }
        if (command == QLatin1String("add")) {
            return addCommand(session, p[0], p[1]);
        }
        if (command == QLatin1String("chats")) {
            return chatsCommand(session);
        }
        if (command == QLatin1String("send")) {
            return sendCommand(session, args);
        }
        if (command == QLatin1String("listen")) {
            return listenCommand(session, args);
        }
        if (command == QLatin1String("sync")) {
            return syncCommand(session);
        }
        if (command == QLatin1String("messages")) {
            return messagesCommand(session, p[0]);
        }
        if (command == QLatin1String("fingerprint")) {
            return fingerprintCommand(session, p[0]);
        }
        if (command == QLatin1String("typing")) {
            return typingCommand(session, args);
        }
        if (command == QLatin1String("verify")) {
            return verifyCommand(session, p[0]);
        }
        if (command == QLatin1String("phrase")) {
            return phraseCommand(session);
        }
        if (command == QLatin1String("recover")) {
            return recoverCommand(session, args);
        }
        if (command == QLatin1String("settings")) {
            return settingsCommand(session, p);
        }
        if (command == QLatin1String("group")) {
            return groupCommand(session, p);
        }
        if (command == QLatin1String("update")) {
            return updateCommand(session, p[0]);
        }
        // Any command name not matched above runs logout.
        return logoutCommand(session);
    }();
    co_return co_await task;
}

} // namespace corvane::cli

// Backup and recovery through the stores: the phrase of the identity in use,
// recovery to the same user id, words of another account, wrong words, an
// identity without a phrase, and the copied phrase leaving the clipboard.

#include "BackupFlow.h"
#include "ChatTestSupport.h"
#include "i18n/S.h"
#include "session/ClientSession.h"
#include "storage/StorageKeyProvider.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class BackupFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Profile profile = Profile::inDirectory(dir.path());
        session = std::make_unique<ClientSession>(profile, kNoRelay, realCrypto(),
                                                  std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        QCoro::waitFor(session->load());
        flow = std::make_unique<BackupFlow>(*session, texts);
    }

    QString userId() const { return session->auth.state().userId.value_or(QString()); }

    // Runs a recovery to its end: "recovered", the failure text, or "asked".
    QString recover(const QString &words, const QString &password = QString())
    {
        QSignalSpy recovered(flow.get(), &BackupFlow::recovered);
        QSignalSpy failed(flow.get(), &BackupFlow::failed);
        QSignalSpy asked(flow.get(), &BackupFlow::replaceAsked);
        flow->recover(words, password);
        EXPECT_TRUE(waitUntil([&] { return !recovered.isEmpty() || !failed.isEmpty() || !asked.isEmpty(); }));
        if (!failed.isEmpty()) {
            return failed.first().first().toString();
        }
        if (!asked.isEmpty()) {
            lastQuestion = asked.first().first().toString();
            return QStringLiteral("asked");
        }
        return QStringLiteral("recovered");
    }

    QString phrase()
    {
        flow->showPhrase();
        return flow->words().join(u' ');
    }

    QTemporaryDir dir;
    S texts{QStringLiteral("en")};
    std::unique_ptr<ClientSession> session;
    std::unique_ptr<BackupFlow> flow;
    QString lastQuestion;
};

TEST_F(BackupFlowTest, ThePhraseRecoversTheSameUserIdAfterALogout)
{
    QCoro::waitFor(session->auth.registerAccount(QStringLiteral("Ada")));
    const QString id = userId();
    const QString words = phrase();
    ASSERT_EQ(flow->words().size(), 12);
    EXPECT_EQ(flow->problem(), QString());
    flow->forgetPhrase();
    EXPECT_TRUE(flow->words().isEmpty());

    QCoro::waitFor(session->logout());
    ASSERT_FALSE(session->hasIdentity());
    // Blanks of any kind between and around the words.
    QString spaced = words;
    spaced.replace(u' ', QStringLiteral(" \t\n "));
    EXPECT_EQ(recover(QStringLiteral("  ") + spaced + QStringLiteral("\n")), QStringLiteral("recovered"));
    EXPECT_EQ(userId(), id);
    EXPECT_EQ(session->auth.state().displayName, QStringLiteral("Recovered User"));
    EXPECT_EQ(phrase(), words) << "the recovered identity has the same phrase";
    // The relay is told the identity again: the session goes online.
    EXPECT_TRUE(waitUntil([&] { return session->isOnline(); }));
}

TEST_F(BackupFlowTest, WordsOfAnotherAccountAskBeforeTheyReplaceIt)
{
    QCoro::waitFor(session->auth.registerAccount(QStringLiteral("Ada")));
    const QString otherWords = phrase();
    const QString otherId = userId();
    QCoro::waitFor(session->logout());
    QCoro::waitFor(session->auth.registerAccount(QStringLiteral("Bea")));
    const QString id = userId();
    session->chat.addChat(QStringLiteral("Carol"), QString(64, u'c'));

    EXPECT_EQ(recover(otherWords), QStringLiteral("asked"));
    EXPECT_TRUE(lastQuestion.contains(otherId) && lastQuestion.contains(id)) << lastQuestion.toStdString();
    flow->keepAccount();
    flow->replaceAccount(); // no pending recovery any more: nothing happens
    EXPECT_EQ(userId(), id);
    EXPECT_EQ(session->chat.state().chats.size(), 1);

    EXPECT_EQ(recover(otherWords), QStringLiteral("asked"));
    QSignalSpy recovered(flow.get(), &BackupFlow::recovered);
    flow->replaceAccount();
    ASSERT_TRUE(waitUntil([&] { return !recovered.isEmpty(); }));
    EXPECT_EQ(userId(), otherId);
    EXPECT_TRUE(session->chat.state().chats.isEmpty()) << "the replaced account's chats went with it";

    // The account's own words replace nothing and ask nothing.
    EXPECT_EQ(recover(otherWords), QStringLiteral("recovered"));
    EXPECT_EQ(userId(), otherId);
}

TEST_F(BackupFlowTest, WrongWordsSayWhatIsWrongAndChangeNothing)
{
    QCoro::waitFor(session->auth.registerAccount(QStringLiteral("Ada")));
    const QString id = userId();
    QStringList words = phrase().split(u' ');
    QStringList unknown = words;
    unknown[4] = QStringLiteral("corvane");
    const struct {
        QString words;
        QString text;
    } cases[] = {
        {QString(), QStringLiteral("Recovery error: a recovery phrase has 12 words, this one has 0")},
        {words.mid(0, 11).join(u' '), QStringLiteral("Recovery error: a recovery phrase has 12 words, this one has 11")},
        {unknown.join(u' '), QStringLiteral("Recovery error: word 5 is not a recovery word")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(recover(c.words), c.text);
        EXPECT_EQ(userId(), id);
    }

    // Two words swapped: the phrase's 4-bit checksum still holds one time in
    // 16 (the words are then another account's, and recovery asks), so the
    // first swap it does not hold for is the one that shows the message.
    QString swappedOutcome;
    for (qsizetype other = 1; other < words.size() && swappedOutcome.isEmpty(); ++other) {
        QStringList swapped = words;
        swapped.swapItemsAt(0, other);
        if (swapped == words) {
            continue; // the same word twice
        }
        const QString outcome = recover(swapped.join(u' '));
        if (outcome != QStringLiteral("asked")) {
            swappedOutcome = outcome;
        }
        EXPECT_EQ(userId(), id);
    }
    EXPECT_EQ(swappedOutcome,
              QStringLiteral("Recovery error: the words do not form a valid phrase (a word is mistyped or out of order)"));
}

TEST_F(BackupFlowTest, AnIdentityWithoutARecoverySeedSaysSoInsteadOfWords)
{
    // Keys made apart from a recovery seed, as older versions made them.
    const CryptoMap x25519 = realCrypto().generateKeypair();
    const QString ed25519Secret = QString(64, u'7');
    const CryptoMap publics = realCrypto().derivePublicKeys(x25519.value(QStringLiteral("secret_key")), ed25519Secret);
    QCoro::waitFor(session->auth.recoverFromKeys(QStringLiteral("Old"), publics.value(QStringLiteral("ed25519_public")),
                                                 ed25519Secret, x25519.value(QStringLiteral("public_key")),
                                                 x25519.value(QStringLiteral("secret_key"))));
    ASSERT_TRUE(session->hasIdentity());
    flow->showPhrase();
    EXPECT_TRUE(flow->words().isEmpty());
    EXPECT_EQ(flow->problem(), texts.phraseUnavailable());
}

TEST_F(BackupFlowTest, ACopiedPhraseLeavesTheClipboardUnlessSomethingElseWasCopied)
{
    QCoro::waitFor(session->auth.registerAccount(QStringLiteral("Ada")));
    const QString words = phrase();
    QClipboard *clipboard = QGuiApplication::clipboard();
    SecretClipboard &secret = flow->secretClipboard();
    secret.setLifetime(200);
    QSignalSpy expired(&secret, &SecretClipboard::expired);

    // The time runs out on the phrase itself: it goes.
    flow->copyPhrase();
    EXPECT_EQ(clipboard->text(), words);
    ASSERT_TRUE(waitUntil([&] { return expired.size() == 1; }));
    EXPECT_TRUE(clipboard->text().isEmpty());

    // Something copied since is left alone when the time runs out.
    flow->copyPhrase();
    clipboard->setText(QStringLiteral("an address copied afterwards"));
    ASSERT_TRUE(waitUntil([&] { return expired.size() == 2; }));
    EXPECT_EQ(clipboard->text(), QStringLiteral("an address copied afterwards"));
}

} // namespace

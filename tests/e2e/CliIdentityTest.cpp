// The identity behind a profile: what it shows, how two users check each
// other, and getting it back from the recovery words.
#include "CliHarness.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

// A missing or non-string value comes back as an empty string, which makes the comparison fail.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

bool isHexKey(const QString &value)
{
    // Exactly 64 lowercase hex digits; uppercase digits or any other length do not match.
    static const QRegularExpression hex("^[0-9a-f]{64}$");
    return hex.match(value).hasMatch();
}

using e2eCliIdentity = CliPairTest;

TEST_F(e2eCliIdentity, WhoamiAndInviteDescribeTheRegisteredIdentity)
{
    const QJsonObject me = alice->whoami();
    EXPECT_EQ(text(me, "user_id"), aliceId);
    EXPECT_EQ(text(me, "display_name"), "Alice");
    EXPECT_TRUE(isHexKey(text(me, "x25519_public_key"))) << text(me, "x25519_public_key").toStdString();
    EXPECT_TRUE(isHexKey(text(me, "ed25519_public_key"))) << text(me, "ed25519_public_key").toStdString();
    // The user id is the start of the X25519 key, the same rule that makes kPeerChat the key's
    // first 8 characters.
    EXPECT_TRUE(text(me, "x25519_public_key").startsWith(aliceId));
    EXPECT_NE(text(me, "x25519_public_key"), text(bob->whoami(), "x25519_public_key"));

    // The invite has the form corvane:invite:<user id>:<x25519 key>:<display name>.
    EXPECT_EQ(alice->invite(), "corvane:invite:" + aliceId + ":" + text(me, "x25519_public_key") + ":Alice");
}

TEST_F(e2eCliIdentity, FingerprintMatchesOnBothSidesAndVerifyMarksTheContact)
{
    const CliRun ours = alice->run({"fingerprint", bobId});
    const CliRun theirs = bob->run({"fingerprint", aliceId});
    ASSERT_TRUE(quietSuccess(ours));
    ASSERT_TRUE(quietSuccess(theirs));
    ASSERT_EQ(ours.jsonLines().size(), 1) << ::testing::PrintToString(ours);
    const QJsonObject fingerprint = ours.jsonLines()[0];
    // Both sides produce the identical JSON object, so the fingerprint depends only on the pair
    // and not on who asks.
    EXPECT_EQ(fingerprint, theirs.jsonLines().value(0));
    EXPECT_FALSE(fingerprint.value("emoji").toArray().isEmpty());
    EXPECT_FALSE(text(fingerprint, "numeric").isEmpty());
    EXPECT_FALSE(text(fingerprint, "qr").isEmpty());

    // Another contact, another fingerprint.
    const QString carolKey = QString("c0ffee00").repeated(8);
    // The key is eight times eight characters, 64 digits, and its chat id is the key's first 8
    // characters.
    const QString carolId = alice->add("Carol", carolKey);
    EXPECT_EQ(carolId, carolKey.left(8));
    const CliRun carols = alice->run({"fingerprint", carolId});
    EXPECT_TRUE(quietSuccess(carols));
    EXPECT_NE(text(carols.jsonLines().value(0), "numeric"), text(fingerprint, "numeric"));

    // add leaves a contact unverified; verify changes only the chat it names, and only in Alice's
    // profile.
    EXPECT_EQ(text(alice->chat(bobId), "trust"), "unverified");
    EXPECT_TRUE(quietSuccess(alice->run({"verify", bobId})));
    EXPECT_EQ(text(alice->chat(bobId), "trust"), "verified");
    EXPECT_EQ(text(alice->chat(carolId), "trust"), "unverified");
    // Verifying is one side's own judgement.
    EXPECT_EQ(text(bob->chat(aliceId), "trust"), "unverified");
}

TEST_F(e2eCliIdentity, RecoveryWordsBringTheIdentityBackAfterLogout)
{
    const QJsonObject before = alice->whoami();
    const CliRun phrase = alice->run({"phrase"});
    ASSERT_TRUE(quietSuccess(phrase));
    ASSERT_EQ(phrase.lines().size(), 1) << ::testing::PrintToString(phrase);
    // The phrase is one line of twelve lowercase words separated by single spaces.
    const QStringList words = phrase.lines()[0].split(' ');
    ASSERT_EQ(words.size(), 12) << ::testing::PrintToString(phrase);
    for (const QString &word : words) {
        EXPECT_TRUE(QRegularExpression("^[a-z]+$").match(word).hasMatch()) << word.toStdString();
    }

    EXPECT_TRUE(quietSuccess(alice->run({"logout"})));
    // After logout, whoami exits 1 and the chat list is empty.
    EXPECT_EQ(alice->run({"whoami"}).exitCode, 1);
    EXPECT_TRUE(alice->chats().isEmpty());

    // Words as a person would paste them: extra blanks and a line break.
    const QByteArray typed = "  " + words.mid(0, 6).join("  ").toUtf8() + "\n" + words.mid(6).join(' ').toUtf8() + "\n";
    const CliRun recovered = alice->run({"recover"}, typed);
    EXPECT_TRUE(quietSuccess(recovered));
    // recover prints only the user id of the identity it brought back.
    EXPECT_EQ(recovered.lines(), QStringList{aliceId});

    const QJsonObject after = alice->whoami();
    for (const char *key : {"user_id", "x25519_public_key", "ed25519_public_key"}) {
        EXPECT_EQ(text(after, key), text(before, key)) << key;
    }
    const CliRun phraseAgain = alice->run({"phrase"});
    // The recovered identity gives back the same phrase.
    EXPECT_EQ(phraseAgain.lines(), phrase.lines());
}

// Recovery brings back the keys, not the pre-key secrets: whatever the relay
// hands out for the user must still lead to a readable message.
TEST_F(e2eCliIdentity, RecoveredIdentityReadsWhatWasSentBeforeItCameBackOnline)
{
    const CliRun phrase = alice->run({"phrase"});
    ASSERT_TRUE(quietSuccess(phrase));
    ASSERT_TRUE(quietSuccess(alice->run({"logout"})));
    // The phrase output, newline included, goes straight to recover's stdin. Bob must be added
    // again because logout removed the chats.
    ASSERT_TRUE(quietSuccess(alice->run({"recover"}, phrase.out.toUtf8())));
    EXPECT_EQ(alice->add("Bob", bob->invite()), bobId);

    const CliRun sent = bob->run({"send", aliceId, "welcome back"});
    EXPECT_TRUE(quietSuccess(sent));
    // Without --wait, send prints "sent".
    EXPECT_EQ(sent.lines(), QStringList{"sent"});

    // The message Bob sent while Alice had no listener running is read here.
    const CliRun heard = alice->run({"listen", "--count", "1", "--seconds", "20"});
    EXPECT_TRUE(quietSuccess(heard));
    ASSERT_EQ(heard.jsonLines().size(), 1) << ::testing::PrintToString(heard);
    EXPECT_EQ(text(heard.jsonLines()[0], "text"), "welcome back") << ::testing::PrintToString(heard);

    // And the conversation goes on once Alice is back online.
    auto aliceListening = alice->start({"listen", "--count", "1", "--seconds", "20"});
    const CliRun again = bob->run({"send", aliceId, "still there?", "--wait", "delivered", "--timeout", "15"});
    EXPECT_TRUE(quietSuccess(again));
    const CliRun heardAgain = aliceListening->finish();
    EXPECT_TRUE(quietSuccess(heardAgain));
    EXPECT_EQ(text(heardAgain.jsonLines().value(0), "text"), "still there?") << ::testing::PrintToString(heardAgain);
}

} // namespace
} // namespace corvane::e2e

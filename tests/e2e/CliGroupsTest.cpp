// Groups as scripts drive them: three and four profiles through the relay,
// one corvane-cli process per step.
#include "CliHarness.h"

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

// A missing or non-string value comes back as an empty string, so the comparison that follows
// fails instead of crashing.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Arguments for listen that stop it after count messages, with --seconds 30 as the longest it may
// run.
QStringList listenFor(int count)
{
    return {"listen", "--count", QString::number(count), "--seconds", "30"};
}

// Ann made a group of Ben and Cat; Dan is registered and known to Ann only.
class e2eCliGroups : public CliTest {
protected:
    // Four registered profiles; Ann adds the other three from their invites, and each add prints
    // that user's id. group create must print exactly one line, the group id. Dan is added as
    // Ann's contact but kept out of the group.
    void SetUp() override
    {
        CliTest::SetUp();
        ann.emplace(profile("ann"));
        ben.emplace(profile("ben"));
        cat.emplace(profile("cat"));
        dan.emplace(profile("dan"));
        annId = ann->registerAs("Ann");
        benId = ben->registerAs("Ben");
        catId = cat->registerAs("Cat");
        danId = dan->registerAs("Dan");
        ASSERT_EQ(ann->add("", ben->invite()), benId);
        ASSERT_EQ(ann->add("", cat->invite()), catId);
        ASSERT_EQ(ann->add("", dan->invite()), danId);
        const CliRun created = ann->run({"group", "create", "Hikers", benId, catId});
        ASSERT_TRUE(quietSuccess(created));
        ASSERT_EQ(created.lines().size(), 1);
        groupId = created.lines()[0];
        // Ben and Cat sync so their profiles know the group before any test reads it; Dan does not
        // sync because he is no member.
        for (const CliProfile *member : {&*ben, &*cat}) {
            ASSERT_TRUE(quietSuccess(member->run({"sync"})));
        }
    }

    std::optional<CliProfile> ann, ben, cat, dan;
    QString annId, benId, catId, danId, groupId;
};

TEST_F(e2eCliGroups, MessagesAndReceiptsReachEveryMemberAndTheRelayHoldsNoText)
{
    // A group id has 32 characters, unlike the 8-character ids of direct chats.
    EXPECT_EQ(groupId.size(), 32);
    const QJsonObject chat = cat->chat(groupId);
    EXPECT_EQ(text(chat, "type"), "group");
    EXPECT_EQ(text(chat, "name"), "Hikers");
    // Ben sees three members. Ann is the only admin, as the group's creator.
    const QList<QJsonObject> members = ben->run({"group", "members", groupId}).jsonLines();
    ASSERT_EQ(members.size(), 3);
    // Maps user id to (name, admin). An id missing from the map yields an empty pair, which fails
    // the checks below.
    QMap<QString, QPair<QString, bool>> byId;
    for (const QJsonObject &member : members) {
        byId.insert(text(member, "user_id"), {text(member, "name"), member.value("admin").toBool()});
    }
    EXPECT_EQ(byId.value(annId), qMakePair(QString("Ann"), true));
    EXPECT_EQ(byId.value(benId).second, false);
    EXPECT_EQ(byId.value(catId).second, false);

    // Cat is away: what waits for her at the relay is no text anyone can read.
    const QString secret = "meet at the north gate 4c2e";
    // No listener is running yet, so this message waits at the relay; its plaintext must not
    // appear in the bytes the relay keeps.
    EXPECT_TRUE(quietSuccess(ann->run({"send", groupId, secret})));
    EXPECT_FALSE(relay.keptBytes().contains(secret.toUtf8()));

    // The listeners start before the send so they are running when it arrives. Ben expects the
    // waiting message and "everyone here?"; Cat also expects Ben's reply, so she waits for 3.
    auto benHears = ben->start(listenFor(2));
    auto catHears = cat->start(listenFor(3));
    // With --wait delivered, send prints "delivered" only once every member's receipt has come
    // back (see the message below).
    const CliRun sent = ann->run({"send", groupId, "everyone here?", "--wait", "delivered", "--timeout", "30"});
    EXPECT_TRUE(quietSuccess(sent));
    EXPECT_EQ(sent.lines(), QStringList{"delivered"}) << "every member's receipt came";
    const CliRun benHeard = benHears->finish();
    EXPECT_EQ(benHeard.jsonLines().size(), 2) << ::testing::PrintToString(benHeard);
    const QList<QJsonObject> history = ann->messages(groupId);
    ASSERT_FALSE(history.isEmpty());
    // The last message's "members" object maps each member's user id to the delivery status of
    // that message.
    const QJsonObject statuses = history.last().value("members").toObject();
    EXPECT_EQ(statuses.value(benId).toString(), "delivered");
    EXPECT_EQ(statuses.value(catId).toString(), "delivered");

    // Ann's listener must be running before Ben sends, or Ben's --wait delivered would have no
    // receipt from her.
    auto annHears = ann->start(listenFor(1));
    const CliRun replied = ben->run({"send", groupId, "ben here", "--wait", "delivered", "--timeout", "30"});
    EXPECT_TRUE(quietSuccess(replied));
    EXPECT_EQ(replied.lines(), QStringList{"delivered"});
    const QList<QJsonObject> annHeard = annHears->finish().jsonLines();
    ASSERT_EQ(annHeard.size(), 1);
    EXPECT_EQ(text(annHeard[0], "chat_id"), groupId);
    EXPECT_EQ(text(annHeard[0], "sender"), benId);

    // Cat's messages arrive in order: the message that waited (index 0), Ann's second message,
    // then Ben's reply (index 2).
    const QList<QJsonObject> catHeard = catHears->finish().jsonLines();
    ASSERT_EQ(catHeard.size(), 3) << "the message that waited, Ann's and Ben's";
    for (const QJsonObject &message : catHeard) {
        EXPECT_EQ(text(message, "chat_id"), groupId);
    }
    EXPECT_EQ(text(catHeard[0], "text"), secret);
    EXPECT_EQ(text(catHeard[0], "sender"), annId);
    EXPECT_EQ(text(catHeard[2], "text"), "ben here");
    EXPECT_EQ(text(catHeard[2], "sender"), benId);
    EXPECT_FALSE(relay.keptBytes().contains("ben here"));

    // A script's mistakes: ids that name no keyed direct chat, or no group.
    const CliRun noChat = ann->run({"group", "add", groupId, "nochat12"});
    // An id that names no direct chat with a contact key is a usage error (exit 2), not a failure
    // at runtime.
    EXPECT_EQ(noChat.exitCode, 2) << ::testing::PrintToString(noChat);
    EXPECT_TRUE(noChat.err.contains("nochat12 is not a direct chat with a contact key"));
    // A group id given as a member, an unknown group id and an unknown group subcommand are all
    // usage errors with exit 2.
    EXPECT_EQ(ann->run({"group", "create", "Other", groupId}).exitCode, 2) << "a group is no member";
    EXPECT_EQ(ann->run({"group", "members", "feedbeef"}).exitCode, 2);
    EXPECT_EQ(ann->run({"group", "frobnicate", groupId}).exitCode, 2);
    // Only an admin changes the group.
    const CliRun notAdmin = ben->run({"group", "rename", groupId, "Ben's"});
    // A member who is not an admin gets exit 1 and a single error line.
    EXPECT_TRUE(failedWithOneLine(notAdmin));
    EXPECT_TRUE(notAdmin.err.contains("only an admin"));
}

// The order matters: the rename comes before Cat's removal, "before dan" is sent between Cat's
// removal and Dan joining, and "after dan" is sent after he joins.
TEST_F(e2eCliGroups, RemovedMembersHearNothingMoreAndLateMembersNothingEarlier)
{
    EXPECT_TRUE(quietSuccess(ann->run({"group", "rename", groupId, "Hikers 2"})));
    EXPECT_TRUE(quietSuccess(ann->run({"group", "remove", groupId, catId})));
    EXPECT_TRUE(quietSuccess(ann->run({"send", groupId, "before dan"})));
    EXPECT_TRUE(quietSuccess(ann->run({"group", "add", groupId, danId})));
    EXPECT_TRUE(quietSuccess(ann->run({"send", groupId, "after dan"})));

    // Cat's sync prints no message lines, yet the rename made before her removal still reached her
    // profile.
    const CliRun catSync = cat->run({"sync"});
    EXPECT_TRUE(quietSuccess(catSync));
    EXPECT_TRUE(catSync.lines().isEmpty()) << "Cat hears of her removal, and of nothing after it";
    EXPECT_EQ(text(cat->chat(groupId), "name"), "Hikers 2");
    const CliRun catWrites = cat->run({"send", groupId, "let me back"});
    EXPECT_TRUE(failedWithOneLine(catWrites));
    EXPECT_TRUE(catWrites.err.contains("no longer a member"));

    const CliRun danSync = dan->run({"sync"});
    EXPECT_TRUE(quietSuccess(danSync));
    const QList<QJsonObject> danHeard = danSync.jsonLines();
    // Dan hears only the message sent after he joined, and sees three members: Ann, Ben and
    // himself.
    ASSERT_EQ(danHeard.size(), 1);
    EXPECT_EQ(text(danHeard[0], "text"), "after dan");
    EXPECT_EQ(dan->run({"group", "members", groupId}).jsonLines().size(), 3);

    const CliRun benSync = ben->run({"sync"});
    QStringList benTexts;
    for (const QJsonObject &message : benSync.jsonLines()) {
        benTexts << text(message, "text");
    }
    // Ben gets both texts in order; the rename and the membership changes add no message lines.
    EXPECT_EQ(benTexts, (QStringList{"before dan", "after dan"}));

    // A member who leaves is gone from everyone's list.
    EXPECT_TRUE(quietSuccess(ben->run({"group", "leave", groupId})));
    // Ann must sync to learn of Ben leaving before her member list drops to two: herself and Dan.
    EXPECT_TRUE(quietSuccess(ann->run({"sync"})));
    EXPECT_EQ(ann->run({"group", "members", groupId}).jsonLines().size(), 2);
}

} // namespace
} // namespace corvane::e2e

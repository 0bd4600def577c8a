// Groups between clients through the real relay binary: the signed state,
// its updates and who may make them, messages sealed once per member, and
// each member's receipts.

#include "ChatRelayFixture.h"
#include "network/RelayProxy.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Adds two helpers to ChatRelayFixture. One builds a group through real contacts. The other builds
// signed state updates that a test can hand straight to a member's receive path, skipping the
// relay.
class ChatGroupsTest : public ChatRelayFixture {
protected:
    // `admin` makes a group of itself and `others` (each added as a contact
    // first); gives its id once every other member holds it.
    QString makeGroup(ChatClient &admin, const QList<ChatClient *> &others)
    {
        // Members are collected in the order of `others`. A contact chat is made for each one
        // first, so memberFromChat is always given a chat id that already exists on the admin's
        // side.
        QList<protocol::GroupMember> members;
        for (ChatClient *other : others) {
            const QString chatId = addContact(admin, *other);
            members.append(QCoro::waitFor(admin.chat().groups().memberFromChat(chatId)));
        }
        // Creation is awaited synchronously. An empty `unreached` list means every other member
        // was reached. This is only an EXPECT, so a miss is reported but the group id is still
        // returned.
        const ChatGroups::Outcome outcome =
            QCoro::waitFor(admin.chat().groups().create(QStringLiteral("Team"), members, QStringLiteral("Admin")));
        EXPECT_TRUE(outcome.unreached.isEmpty());
        const QString groupId = outcome.groupId;
        // Each member is polled with waitUntil's default timeout. Callers can then rely on every
        // member already holding the group before they send anything.
        for (ChatClient *other : others) {
            EXPECT_TRUE(waitUntil([&] { return other->chat().groups().isGroup(groupId); }));
        }
        return groupId;
    }

    // An update of `state` signed by `signer` as if it came through its session.
    static protocol::GroupPayload signedUpdate(const protocol::GroupState &state, const Identity &signer)
    {
        // The signature covers only state.signingText(), under the signer's ed25519 secret; the
        // signer field and the payload wrapper are outside it. The forged case in the admin test
        // relies on this. ed25519Secret is dereferenced without a check, so the identity must
        // carry one.
        protocol::GroupUpdate update;
        update.state = state;
        update.signer = signer.userId.toStdString();
        update.signature =
            realCrypto().sign(QString::fromStdString(state.signingText()), *signer.ed25519Secret).toStdString();
        protocol::GroupPayload payload;
        payload.groupId = state.groupId;
        payload.kind = protocol::GroupPayload::Kind::update;
        payload.update = update;
        return payload;
    }
};

// Checks two things. Each member's receipt is tracked separately, and the message's own status
// stays at the least advanced of them.
TEST_F(ChatGroupsTest, MessagesReachEveryMemberAndTheBubbleShowsTheLeastAdvancedReceipt)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    auto c = makeClient(dirC);
    const QString group = makeGroup(*a, {b.get(), c.get()});
    for (ChatClient *member : {b.get(), c.get()}) {
        const Chat *chat = member->state().findChat(group);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->type(), ChatType::group);
        EXPECT_EQ(chat->name(), QStringLiteral("Team"));
        EXPECT_EQ(chat->memberCount(), 3);
        EXPECT_FALSE(member->state().findChat(a->identity.userId)) << "no direct chat appears for the group's admin";
    }

    // C goes offline before the send, so its copy waits on the relay. That lets B's and C's
    // statuses diverge where the test can see it.
    c->chat().disconnect();
    const QString text = QStringLiteral("hello team 7d1f");
    // The group message goes out as a ratchet message to each member. travel.recipients counts B
    // and C only, not the sender.
    const SendResult sent = a->sendWithResult(group, text);
    ASSERT_TRUE(sent.id);
    EXPECT_EQ(sent.path, SendPath::ratchetMessage);
    EXPECT_FALSE(sent.failure);
    ASSERT_TRUE(waitUntil([&] { return b->received(group) == QStringList{text}; }));
    EXPECT_EQ(b->messages(group)[0].senderId(), a->identity.x25519Public);
    ASSERT_TRUE(waitUntil([&] {
        return a->chat().groups().memberStatuses(*sent.id).value(b->identity.userId) == MessageStatus::delivered;
    }));
    // B is delivered and C is not, so the aggregate status stays `sent`. deliveredAt stays empty
    // until the last member has the message.
    EXPECT_EQ(a->statusOf(group, *sent.id), MessageStatus::sent) << "C has not received it yet";
    EXPECT_FALSE(a->find(group, *sent.id)->deliveredAt()) << "delivered once every member has it";
    const MessageTravel travel = a->find(group, *sent.id)->travel();
    EXPECT_EQ(travel.sealing, MessageSealing::groupFanOut);
    EXPECT_EQ(travel.recipients, 2);
    // What waits for C on the relay is sealed for C alone.
    EXPECT_FALSE(relay.keptBytes().contains(text.toUtf8()));

    c->online();
    ASSERT_TRUE(waitUntil([&] { return c->received(group) == QStringList{text}; }));
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(group, *sent.id) == MessageStatus::delivered; }));
    EXPECT_TRUE(a->find(group, *sent.id)->deliveredAt());
    // markMessageRead gets the sender's key. B's read moves only B's entry to `read`. The
    // aggregate stays `delivered` because C has not read the message.
    b->chat().markMessageRead(group, *sent.id, a->identity.x25519Public);
    ASSERT_TRUE(waitUntil([&] {
        return a->chat().groups().memberStatuses(*sent.id).value(b->identity.userId) == MessageStatus::read;
    }));
    EXPECT_EQ(a->statusOf(group, *sent.id), MessageStatus::delivered) << "C has not read it";
    EXPECT_FALSE(a->find(group, *sent.id)->readAt());
    EXPECT_TRUE(b->find(group, *sent.id)->readAt()) << "B read it";

    // A member writes to the others, with whom it had no session before.
    const SendResult reply = b->sendWithResult(group, QStringLiteral("from b"));
    // This path needs B to set up sessions with A and C during the send. A's sessions came from
    // the group's creation.
    ASSERT_TRUE(reply.id);
    ASSERT_TRUE(waitUntil([&] { return a->received(group).contains("from b") && c->received(group).contains("from b"); }));
    // On C's side the sender id is B's x25519 key, not the group id or A's key.
    EXPECT_EQ(c->messages(group).back().senderId(), b->identity.x25519Public);
    ASSERT_TRUE(waitUntil([&] { return b->statusOf(group, *reply.id) == MessageStatus::delivered; }));
}

// Covers a removed member on both sides. Other members drop what it sends, and it receives nothing
// sent after its removal.
TEST_F(ChatGroupsTest, ARemovedMemberGetsItsRemovalAndNothingAfterAndItsMessagesAreDropped)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    auto c = makeClient(dirC);
    const QString group = makeGroup(*a, {b.get(), c.get()});

    // C hears of its removal only later: it still writes to the group.
    c->chat().disconnect();
    // The removal is awaited while C is disconnected. C's message below is therefore sent under
    // C's stale view of the group.
    const ChatGroups::Outcome removed =
        QCoro::waitFor(a->chat().groups().removeMembers(group, {c->identity.userId}));
    EXPECT_TRUE(removed.unreached.isEmpty());
    // The test waits until B has applied the removal. C's message is then judged against the newer
    // state, not raced against it.
    ASSERT_TRUE(waitUntil([&] { return b->state().findChat(group)->memberCount() == 2; }));
    ASSERT_TRUE(c->sendWithResult(group, QStringLiteral("still here?")).id);
    const QString after = QStringLiteral("after the removal");
    ASSERT_TRUE(a->sendWithResult(group, after).id);
    // The message sent after the removal works as a marker. Once B has it, settling both A and B
    // leaves time for any stray message from C to be handled before the absence checks.
    ASSERT_TRUE(waitUntil([&] { return b->received(group).contains(after); }));
    QCoro::waitFor(b->chat().settle());
    QCoro::waitFor(a->chat().settle());
    EXPECT_FALSE(b->received(group).contains("still here?")) << "dropped: C is no member by B's state";
    EXPECT_FALSE(a->received(group).contains("still here?"));

    c->online();
    // The removal reaches C only once C is back online, so the test polls until whyCannotSend
    // reports a reason.
    ASSERT_TRUE(waitUntil([&] { return c->chat().whyCannotSend(group).has_value(); }));
    QCoro::waitFor(c->chat().settle());
    EXPECT_FALSE(c->received(group).contains(after));
    EXPECT_EQ(c->chat().whyCannotSend(group), QStringLiteral("you are no longer a member of this group"));
    // The send is refused on C's own side, so it yields no message id.
    const SendResult refused = c->sendWithResult(group, QStringLiteral("let me in"));
    EXPECT_FALSE(refused.id);
}

// Feeds C hand-built updates. Only one that is newer, signed by a current admin and arriving from
// that admin changes C's state.
TEST_F(ChatGroupsTest, OnlyANewerStateSignedByACurrentAdminIsTaken)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    auto c = makeClient(dirC);
    const QString group = makeGroup(*a, {b.get(), c.get()});
    // Snapshot of C's state. Every refused case must leave it equal in its JSON form.
    const protocol::GroupState held = *c->chat().groups().group(group);

    // `renamed` is one version ahead. `selfPromoted` adds B to the admins. `older` keeps the same
    // version, so it is not newer. `forged` carries `renamed` with the signature made over
    // `older`.
    protocol::GroupState renamed = held;
    renamed.version = held.version + 1;
    renamed.name = "Taken over";
    protocol::GroupState selfPromoted = renamed;
    selfPromoted.admins.push_back(b->identity.userId.toStdString());
    protocol::GroupState older = held;
    older.name = "Same version";
    protocol::GroupPayload forged = signedUpdate(renamed, a->identity);
    forged.update->signature = signedUpdate(older, a->identity).update->signature;

    struct Case {
        const char *what;
        protocol::GroupPayload payload;
        const Identity *sender;
    };
    // Each case pairs a payload with the key it claims to come from. In the third case the sender
    // differs from the signer, even though the signature itself is valid.
    const QList<Case> refused = {
        {"signed by a member who is no admin", signedUpdate(renamed, b->identity), &b->identity},
        {"an admin list the signer put itself in", signedUpdate(selfPromoted, b->identity), &b->identity},
        {"an admin's update passed on by someone else", signedUpdate(renamed, a->identity), &b->identity},
        {"a signature over another state", forged, &a->identity},
        {"not newer than the held state", signedUpdate(older, a->identity), &a->identity},
    };
    for (const Case &each : refused) {
        // Each case gets its own message id, built from its description.
        QCoro::waitFor(c->chat().groups().receive(QStringLiteral("u%1").arg(each.what), each.sender->x25519Public,
                                                  QDateTime::currentDateTimeUtc(), each.payload));
        EXPECT_EQ(c->chat().groups().group(group)->toJson(), held.toJson()) << each.what;
        EXPECT_EQ(c->state().findChat(group)->name(), QStringLiteral("Team")) << each.what;
    }

    // The same `renamed` state, now signed by A and arriving from A, is accepted. The version
    // moves to held + 1 and the chat's name follows.
    QCoro::waitFor(c->chat().groups().receive(QStringLiteral("u-ok"), a->identity.x25519Public,
                                              QDateTime::currentDateTimeUtc(), signedUpdate(renamed, a->identity)));
    EXPECT_EQ(c->chat().groups().group(group)->version, held.version + 1);
    EXPECT_EQ(c->state().findChat(group)->name(), QStringLiteral("Taken over"));

    // A member may sign its own leaving, and nothing else with it.
    const bool renameRefused = QCoro::waitFor([&]() -> QCoro::Task<bool> {
        try {
            auto renaming = b->chat().groups().rename(group, QStringLiteral("mine"));
            co_await renaming;
        } catch (const GroupRefused &) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(renameRefused);
    // Leaving is the one update B may sign for itself. Of A, B and C, A is left with two members.
    QCoro::waitFor(b->chat().groups().leave(group));
    ASSERT_TRUE(waitUntil([&] { return a->state().findChat(group)->memberCount() == 2; }));
    EXPECT_FALSE(a->chat().groups().group(group)->member(b->identity.userId.toStdString()));

    // The state survives a restart.
    c->restart();
    // After the restart C is rebuilt from disk, so the group must have been stored, not only held
    // in memory.
    EXPECT_TRUE(c->chat().groups().isGroup(group));
}

// Checks that a member added later gets only messages sent after it joined.
TEST_F(ChatGroupsTest, AMemberAddedLaterSeesOnlyLaterMessages)
{
    QTemporaryDir dirD;
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    auto d = makeClient(dirD);
    const QString group = makeGroup(*a, {b.get()});
    // "before d" is sent and confirmed at B before D is added. D's empty history before "after d"
    // therefore means something.
    ASSERT_TRUE(a->sendWithResult(group, QStringLiteral("before d")).id);
    ASSERT_TRUE(waitUntil([&] { return b->received(group).contains("before d"); }));

    const QString toD = addContact(*a, *d);
    const protocol::GroupMember member = QCoro::waitFor(a->chat().groups().memberFromChat(toD));
    EXPECT_TRUE(QCoro::waitFor(a->chat().groups().addMembers(group, {member})).unreached.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return d->chat().groups().isGroup(group); }));
    ASSERT_TRUE(a->sendWithResult(group, QStringLiteral("after d")).id);
    ASSERT_TRUE(waitUntil([&] { return d->received(group).contains("after d"); }));
    // Exact equality, so D has only the message sent after it joined.
    EXPECT_EQ(d->received(group), QStringList{"after d"});
    ASSERT_TRUE(waitUntil([&] { return b->received(group).contains("after d"); }));

    // D learnt B's key from the state, and writes to B directly.
    ASSERT_TRUE(d->sendWithResult(group, QStringLiteral("hi from d")).id);
    // D never made B a contact. The key it used came from the group state.
    ASSERT_TRUE(waitUntil([&] { return b->received(group).contains("hi from d"); }));
}

// Checks the fallback to one post per member when the relay has no batch route.
TEST_F(ChatGroupsTest, ARelayWithoutTheBatchRouteGetsOnePostPerMember)
{
    // An older relay: the batch route is answered 404 and never reaches it.
    test::RelayProxy older(relay.port());
    // The proxy forwards to the real relay but answers 404 to POST /send/batch, and counts those
    // refusals.
    older.refuse("POST", "/send/batch");
    // Only A goes through the proxy, while B and C talk to the relay directly. The refusals
    // counted are therefore A's alone.
    auto a = std::make_unique<ChatClient>(dirA.path(), Identity::generate(), older.address());
    a->online();
    auto b = makeClient(dirB);
    auto c = makeClient(dirC);
    LogCapture logs;
    const QString group = makeGroup(*a, {b.get(), c.get()});
    // Refusals are counted after creation. The later message must add more refusals, showing it
    // tried the batch route again before falling back.
    const int refusedForTheUpdate = older.refused();
    EXPECT_GE(refusedForTheUpdate, 1) << "the group's creation tried the batch route first";

    const SendResult sent = a->sendWithResult(group, QStringLiteral("one post each"));
    ASSERT_TRUE(sent.id);
    EXPECT_FALSE(sent.failure);
    ASSERT_TRUE(waitUntil([&] {
        return b->received(group) == QStringList{"one post each"} && c->received(group) == QStringList{"one post each"};
    }));
    ASSERT_TRUE(waitUntil([&] { return a->statusOf(group, *sent.id) == MessageStatus::delivered; }));
    EXPECT_GT(older.refused(), refusedForTheUpdate);
    EXPECT_TRUE(logs.any("The relay has no batch route: one post per member"));
}

// Checks that group creation waits out the relay's limit on pre-key bundle fetches.
TEST_F(ChatGroupsTest, TheRelaysLimitOnPreKeyFetchesIsWaitedOutWhenAGroupIsCreated)
{
    // Two bundle fetches at once, then one a second: the third new contact
    // already meets the limit.
    relay.kill();
    // The relay is restarted with a burst of 2 and a rate of 1 per second. With four new contacts,
    // the fetches past the second are limited.
    relay.extraArgs = {"--bundle-fetch-burst", "2", "--bundle-fetch-rate", "1"};
    ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
    QTemporaryDir dirD;
    QTemporaryDir dirE;
    auto a = makeClient(dirA);
    std::vector<std::unique_ptr<ChatClient>> others;
    QList<ChatClient *> members;
    // The four clients are owned by `others`, while `members` holds plain pointers to them for
    // makeGroup.
    for (QTemporaryDir *dir : {&dirB, &dirC, &dirD, &dirE}) {
        others.push_back(makeClient(*dir));
        members.append(others.back().get());
    }
    LogCapture logs;
    const QString group = makeGroup(*a, members); // every member reached, and holds the group
    EXPECT_TRUE(logs.any("The relay is limiting look-ups: the pre-key bundle of"));
    ASSERT_TRUE(a->sendWithResult(group, QStringLiteral("all four")).id);
    for (ChatClient *member : members) {
        ASSERT_TRUE(waitUntil([&] { return member->received(group) == QStringList{"all four"}; }));
    }
}

// Checks a full group's state against the relay's body limit: refused up front when too large,
// sent in one frame when it fits.
TEST_F(ChatGroupsTest, AFullGroupsUpdateFitsTheRelaysBodyLimitOrIsRefusedBeforeAnythingChanges)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    const protocol::GroupMember real = QCoro::waitFor(a->chat().groups().memberFromChat(addContact(*a, *b)));
    // B and 254 made-up members (the relay knows none of them): with A, 256.
    auto full = [&](std::size_t nameBytes) {
        QList<protocol::GroupMember> members{real};
        for (int i = 0; members.size() < int(protocol::kMaxGroupMembers) - 1; ++i) {
            const Identity made = Identity::generate();
            std::string name = "Member " + std::to_string(i) + " ";
            // resize pads short names with 'n' and cuts long ones, so every name is exactly
            // nameBytes bytes. For example, "Member 3 " resized to 40 bytes ends in 31 'n's.
            name.resize(nameBytes, 'n');
            members.append({made.userId.toStdString(), made.x25519Public.toStdString(),
                            made.ed25519Public->toStdString(), name});
        }
        return members;
    };
    // A GroupRefused is caught and its text returned. A refused creation therefore gives a message
    // and a default-built Outcome.
    auto create = [&](QString name, QList<protocol::GroupMember> members) {
        std::optional<QString> refusal;
        ChatGroups::Outcome outcome;
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                auto creating = a->chat().groups().create(name, members, QStringLiteral("Admin"));
                outcome = co_await creating;
            } catch (const GroupRefused &e) {
                refusal = QString::fromUtf8(e.what());
            }
        }());
        return std::make_pair(refusal, outcome);
    };
    // Counts the group chats in A's state, so the test can show a refused creation kept nothing.
    auto groupsOf = [](const ChatClient &client) {
        return std::count_if(client.state().chats.cbegin(), client.state().chats.cend(),
                             [](const Chat &chat) { return chat.type() == ChatType::group; });
    };

    // The longest names everywhere: one frame of the state would pass 512 KiB.
    {
        LogCapture logs;
        const std::optional<QString> refusal =
            create(QString(int(protocol::kMaxGroupNameBytes), QLatin1Char('g')), full(protocol::kMaxGroupNameBytes))
                .first;
        ASSERT_TRUE(refusal);
        EXPECT_TRUE(refusal->startsWith("the group's member list is too large to send (256 members)"))
            << refusal->toStdString();
        EXPECT_EQ(groupsOf(*a), 0) << "nothing kept";
        EXPECT_FALSE(logs.any(QStringLiteral("is at version"))) << "nothing posted";
    }

    // Names of a usual length: the whole state goes out, and B takes it.
    const auto created = create(QStringLiteral("Everyone"), full(40));
    ASSERT_FALSE(created.first) << created.first->toStdString();
    const ChatGroups::Outcome &outcome = created.second;
    // Only the made-up identities are unreached: they were never registered with the relay, and B
    // was.
    EXPECT_EQ(outcome.unreached.size(), 254) << "only the made-up members";
    EXPECT_FALSE(outcome.unreached.contains(b->identity.userId));
    // A longer timeout is used for a 256-member state.
    ASSERT_TRUE(waitUntil([&] { return b->chat().groups().isGroup(outcome.groupId); }, 60000));
    EXPECT_EQ(b->state().findChat(outcome.groupId)->memberCount(), 256);
}

TEST_F(ChatGroupsTest, AMembersKeyChangeHoldsTheirMessagesUntilTheUserAcceptsIt)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    auto c = makeClient(dirC);
    const QString group = makeGroup(*a, {b.get(), c.get()});
    const QString cId = c->identity.userId;

    // B knows C under a key C no longer has (say, C set up again): the
    // group's state as B holds it names that key.
    protocol::GroupState former = *b->chat().groups().group(group);
    // The version is bumped so that B takes this state as newer than the one it holds.
    former.version += 1;
    // A user id is the first eight characters of the x25519 key, as the child processes build
    // their Identity. oldKey therefore keeps C's id while every later character comes from a fresh
    // key.
    const QString oldKey = cId + Identity::generate().x25519Public.mid(8);
    for (protocol::GroupMember &member : former.members) {
        if (member.userId == cId.toStdString()) {
            member.x25519PublicKey = oldKey.toStdString();
        }
    }
    // Signed by A and arriving from A, like the accepted update in the admin test. B now pins C to
    // oldKey.
    QCoro::waitFor(b->chat().groups().receive(QStringLiteral("u-former"), a->identity.x25519Public,
                                              QDateTime::currentDateTimeUtc(), signedUpdate(former, a->identity)));
    ASSERT_EQ(b->chat().groups().group(group)->version, former.version);

    // C writes under its present key: A reads it; B holds it and says so.
    const QString text = QStringLiteral("from c, under its new key");
    ASSERT_TRUE(c->sendWithResult(group, text).id);
    ASSERT_TRUE(waitUntil([&] { return a->received(group).contains(text); }));
    // B records C's present key as pending on a direct chat with C, not on the group chat.
    ASSERT_TRUE(waitUntil([&] {
        const Chat *chat = b->state().findChat(cId);
        return chat && chat->pendingPeerKey() == c->identity.x25519Public;
    }));
    const Chat *notice = b->state().findChat(cId);
    EXPECT_EQ(notice->peerPublicKey(), oldKey) << "still pinned to the key B knew";
    EXPECT_EQ(notice->name(), QString::fromStdString(c->chat().groups().group(group)->member(cId.toStdString())->name));
    QCoro::waitFor(b->chat().settle());
    EXPECT_FALSE(b->received(group).contains(text)) << "held, not filed";

    // Accepted: what C sent is read, and filed under the group.
    b->chat().acceptPeerKey(cId);
    ASSERT_TRUE(waitUntil([&] { return b->received(group).contains(text); }));
    EXPECT_EQ(b->messages(group).back().senderId(), c->identity.x25519Public);
    EXPECT_TRUE(b->received(cId).isEmpty()) << "nothing of the group lands in the direct chat";
}

} // namespace

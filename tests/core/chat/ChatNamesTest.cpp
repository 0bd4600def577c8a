// A contact's name travels sealed inside their messages; the user's own
// name for a chat wins.
#include "ChatRelayFixture.h"

#include "stores/chat/ContactName.h"

namespace corvane::testing {
namespace {

class ChatNamesTest : public ChatRelayFixture {};

TEST_F(ChatNamesTest, AStrangersChatIsNamedAfterThemAndFollowsTheirNewNameUnlessRenamed)
{
    auto a = makeClient(dirA);
    auto b = makeClient(dirB);
    auto c = makeClient(dirC);
    // The name starts and ends with spaces and holds a tab; peers below see "Ada Lovelace",
    // trimmed and with the tab turned into one space.
    a->chat().outgoing().setDisplayName(QStringLiteral("  Ada\tLovelace "));
    const QString aToB = addContact(*a, *b);
    const QString aToC = addContact(*a, *c);
    const QString fromA = a->identity.userId;

    ASSERT_TRUE(a->send(aToB, QStringLiteral("hello B")));
    ASSERT_TRUE(a->send(aToC, QStringLiteral("hello C")));
    // Both peers must have A's one message before their chats are checked, since the name comes
    // with that message.
    ASSERT_TRUE(waitUntil([&] { return b->received(fromA).size() == 1 && c->received(fromA).size() == 1; }));
    // The name travels sealed beside the text, so the text B receives is exactly what A sent.
    EXPECT_EQ(b->received(fromA), QStringList{"hello B"}) << "the name is not part of the text";
    for (ChatClient *peer : {b.get(), c.get()}) {
        const Chat *chat = peer->state().findChat(fromA);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->name(), QStringLiteral("Ada Lovelace"));
        // A name learned from a message leaves the chat's trust level at unverified.
        EXPECT_EQ(chat->peerTrustLevel(), TrustLevel::unverified);
    }

    // C names the chat; then A's name changes and travels again.
    c->chat().renameChat(fromA, QStringLiteral("Aunt Ada"));
    a->chat().outgoing().setDisplayName(QStringLiteral("Ada K."));
    ASSERT_TRUE(a->send(aToB, QStringLiteral("new name")));
    ASSERT_TRUE(a->send(aToC, QStringLiteral("new name")));
    ASSERT_TRUE(waitUntil([&] { return b->received(fromA).size() == 2 && c->received(fromA).size() == 2; }));
    // B's new name may land after the message count reaches 2, so it gets its own wait.
    ASSERT_TRUE(waitUntil([&] { return b->state().findChat(fromA)->name() == QStringLiteral("Ada K."); }));
    EXPECT_EQ(c->state().findChat(fromA)->name(), QStringLiteral("Aunt Ada")) << "the user's name wins";

    // A restart reads state back from disk, so the names checked next are the stored ones.
    b->restart();
    c->restart();
    EXPECT_EQ(b->state().findChat(fromA)->name(), QStringLiteral("Ada K."));
    EXPECT_EQ(c->state().findChat(fromA)->name(), QStringLiteral("Aunt Ada"));
}

TEST(ContactName, OnlyTheSendersOwnSealedNameIsRead)
{
    const Identity a = Identity::generate();
    const Identity b = Identity::generate();
    const Identity mallory = Identity::generate();
    const QString json = QStringLiteral(R"({"id":"x","n":1})");
    // Sealed with A's secret key and B's public key: only B's secret key paired with A's public
    // key opens it.
    const QString sealed = contactName::attach(realCrypto(), json, QStringLiteral("Ada"), a.x25519Secret,
                                               a.x25519Public, b.x25519Public);
    EXPECT_EQ(contactName::read(realCrypto(), sealed, b.x25519Secret, a.x25519Public), QStringLiteral("Ada"));
    // A message with no sealed name yields nothing rather than an empty name.
    EXPECT_EQ(contactName::read(realCrypto(), json, b.x25519Secret, a.x25519Public), std::nullopt);
    // Mallory's key is not the message's sender, and Mallory cannot open it.
    EXPECT_EQ(contactName::read(realCrypto(), sealed, b.x25519Secret, mallory.x25519Public), std::nullopt);
    EXPECT_EQ(contactName::read(realCrypto(), sealed, mallory.x25519Secret, a.x25519Public), std::nullopt);
    EXPECT_FALSE(sealed.contains(QStringLiteral("Ada"))) << "sealed";

    // Raw names and what cleaning shows: runs of whitespace become one space and the ends are
    // trimmed, control characters alone give no name, and 80 characters are cut to kMaxLength.
    const struct {
        QString raw;
        std::optional<QString> shown;
    } names[] = {
        {QStringLiteral(" Ada \n L. "), QStringLiteral("Ada L.")},
        {QStringLiteral("\u0007\u001b"), std::nullopt},
        {QString(80, QLatin1Char('x')), QString(contactName::kMaxLength, QLatin1Char('x'))},
    };
    for (const auto &n : names) {
        EXPECT_EQ(contactName::cleaned(n.raw), n.shown) << n.raw.toStdString();
    }
}

} // namespace
} // namespace corvane::testing

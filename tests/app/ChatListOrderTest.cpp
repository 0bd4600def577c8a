// Pinned chats first, muted chats marked: the chat list model's order as
// chats are pinned and unpinned, with the store kept across a restart.

#include "ChatListModel.h"
#include "ChatTestSupport.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

QStringList names(const ChatListModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out << model.data(model.index(row), ChatListModel::NameRole).toString();
    }
    return out;
}

TEST(ChatListOrderTest, PinnedChatsComeFirstAndSurviveARestart)
{
    QTemporaryDir dir;
    ChatClient client{dir.path(), Identity::generate(true), kNoRelay};
    const QString ann = client.chat().addChat(QStringLiteral("Ann"), QString(64, u'a'));
    const QString bob = client.chat().addChat(QStringLiteral("Bob"), QString(64, u'b'));
    const QString cy = client.chat().addChat(QStringLiteral("Cy"), QString(64, u'c'));
    {
        ChatListModel model(client.chat());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        ASSERT_EQ(names(model), (QStringList{"Cy", "Bob", "Ann"}));

        // Pinning moves a chat up to the pinned ones, in the store's order
        // among them; unpinning puts it back in its place.
        client.chat().setPinned(ann, true);
        EXPECT_EQ(names(model), (QStringList{"Ann", "Cy", "Bob"}));
        client.chat().setPinned(bob, true);
        EXPECT_EQ(names(model), (QStringList{"Bob", "Ann", "Cy"}));
        EXPECT_TRUE(model.data(model.index(0), ChatListModel::PinnedRole).toBool());
        client.chat().setPinned(bob, false);
        EXPECT_EQ(names(model), (QStringList{"Ann", "Cy", "Bob"}));
        EXPECT_EQ(model.rowOf(bob), 2);

        // A new chat goes to the top of the unpinned ones.
        client.chat().addChat(QStringLiteral("Dee"), QString(64, u'd'));
        EXPECT_EQ(names(model), (QStringList{"Ann", "Dee", "Cy", "Bob"}));

        // The search keeps the order; a chat pinned while filtered out comes
        // back at its pinned place.
        model.setSearchText(QStringLiteral("y"));
        client.chat().setPinned(bob, true);
        EXPECT_EQ(names(model), (QStringList{"Cy"}));
        model.setSearchText(QString());
        EXPECT_EQ(names(model), (QStringList{"Bob", "Ann", "Dee", "Cy"}));

        // Muting marks the chat and leaves the order and unread count alone.
        client.chat().setMuted(cy, true);
        const int cyRow = model.rowOf(cy);
        EXPECT_EQ(cyRow, 3);
        EXPECT_TRUE(model.data(model.index(cyRow), ChatListModel::MutedRole).toBool());
        client.chat().setPinned(ann, true); // already pinned: nothing moves
        EXPECT_EQ(names(model), (QStringList{"Bob", "Ann", "Dee", "Cy"}));
    }

    client.restart();
    ChatListModel model(client.chat());
    EXPECT_EQ(names(model), (QStringList{"Bob", "Ann", "Dee", "Cy"}));
    EXPECT_TRUE(client.state().findChat(cy)->isMuted());
    EXPECT_FALSE(client.state().findChat(bob)->isMuted());
    EXPECT_TRUE(client.state().findChat(ann)->isPinned());
}

} // namespace

// The chat list and message list models over a real chat store, checked by
// QAbstractItemModelTester while the store changes under them. The relay
// link points at a closed port; frames are handed in directly.

#include "ChatListModel.h"
#include "ChatTestSupport.h"
#include "MessageListModel.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// A receipt as the relay pushes it: from the contact who acknowledged.
protocol::Json receiptFrame(const QString &messageId, const char *kind, const QString &from)
{
    protocol::Json f = protocol::Json::object();
    f["type"] = "receipt";
    f["message_id"] = messageId.toStdString();
    f["receipt_type"] = kind;
    f["sender_id"] = from.toStdString();
    return f;
}

QStringList names(const ChatListModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out << model.data(model.index(row), ChatListModel::NameRole).toString();
    }
    return out;
}

class ModelsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ChatClient client{dir.path(), Identity::generate(true), kNoRelay};

    void SetUp() override { client.online(); }

    void receive(const QString &id, const QString &senderKey)
    {
        const qsizetype before = client.messages(senderKey.left(8)).size();
        Q_EMIT client.chat().relay().messages(messageFrame(id, senderKey));
        ASSERT_TRUE(waitUntil([&] { return client.messages(senderKey.left(8)).size() == before + 1; }));
    }
};

TEST_F(ModelsTest, ChatListFollowsTheStoreRowByRowAndFilters)
{
    ChatListModel model(client.chat());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    client.chat().addChat(QStringLiteral("Bob"), QString(64, u'b'));
    client.chat().addChat(QStringLiteral("Sally"), QString(64, u'5'));
    const QString alice = client.chat().addChat(QStringLiteral("Alice"), QString(64, u'a'));
    EXPECT_EQ(names(model), (QStringList{"Alice", "Sally", "Bob"}));
    EXPECT_EQ(inserted.size(), 3);

    // A message from a new sender puts its chat at the top; a second one
    // only changes that row.
    receive(QStringLiteral("m1"), QString(64, u'c'));
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.data(model.index(0), ChatListModel::ChatIdRole).toString(), QString(8, u'c'));
    QSignalSpy changedRows(&model, &QAbstractItemModel::dataChanged);
    receive(QStringLiteral("m2"), QString(64, u'c'));
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.data(model.index(0), ChatListModel::UnreadCountRole).toInt(), 2);
    // A received message that could not be decrypted is marked, for the
    // list to say so in the interface's language; a chat without one is not.
    EXPECT_TRUE(model.data(model.index(0), ChatListModel::LastMessageEncryptedRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), ChatListModel::LastMessageEncryptedRole).toBool());
    ASSERT_FALSE(changedRows.isEmpty());
    EXPECT_EQ(changedRows.last().at(0).value<QModelIndex>().row(), 0);
    EXPECT_TRUE(resets.isEmpty()) << "store changes never reset the list";

    // Trimmed, case-insensitive substring of the name.
    model.setSearchText(QStringLiteral("  AL "));
    EXPECT_EQ(names(model), (QStringList{"Alice", "Sally"}));
    // While filtered: a chat that does not match stays out, one that does
    // comes in at its place, a deleted one leaves.
    client.chat().addChat(QStringLiteral("Zed"), QString(64, u'7'));
    client.chat().addChat(QStringLiteral("Walter"), QString(64, u'8'));
    EXPECT_EQ(names(model), (QStringList{"Walter", "Alice", "Sally"}));
    client.chat().deleteChat(alice);
    EXPECT_EQ(names(model), (QStringList{"Walter", "Sally"}));
    EXPECT_EQ(model.rowOf(alice), -1);
    EXPECT_EQ(model.rowOf(QString(8, u'5')), 1);

    // Blanks match every name; an empty text lists everything again.
    model.setSearchText(QStringLiteral("  "));
    EXPECT_EQ(model.rowCount(), 5);
    model.setSearchText(QStringLiteral("nobody"));
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.storeEmpty());
}

TEST_F(ModelsTest, MessageListInsertsAtTheTopAndUpdatesStatusInPlace)
{
    const QString sender = QString(64, u'd');
    const QString chatId = sender.left(8);
    receive(QStringLiteral("first"), sender);

    MessageListModel model(client.chat(), chatId);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ASSERT_EQ(model.rowCount(), 1);

    receive(QStringLiteral("second"), sender);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), MessageListModel::MessageIdRole).toString(), "second");
    EXPECT_EQ(model.rowOf(QStringLiteral("first")), 1);

    // Another chat's traffic leaves this model alone.
    receive(QStringLiteral("elsewhere"), QString(64, u'e'));
    EXPECT_EQ(model.rowCount(), 2);

    // A sent message appears as the newest row; with the relay unreachable it
    // waits in the outbox, in place, under the id it ends with.
    const QString contactId = client.chat().addChat(QStringLiteral("Fay"), QString(64, u'f'));
    MessageListModel outgoing(client.chat(), contactId);
    QAbstractItemModelTester outgoingTester(&outgoing, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto id = client.send(contactId, QStringLiteral("hello"));
    ASSERT_EQ(outgoing.rowCount(), 1);
    EXPECT_EQ(outgoing.data(outgoing.index(0), MessageListModel::StatusRole).toString(), "pending");
    EXPECT_TRUE(outgoing.data(outgoing.index(0), MessageListModel::OutgoingRole).toBool());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(outgoing.rowOf(*id), 0);

    // A receipt changes the one row it names, a message this side sent; one
    // naming a received message changes nothing.
    QSignalSpy outgoingChanged(&outgoing, &QAbstractItemModel::dataChanged);
    Q_EMIT client.chat().relay().messages(receiptFrame(*id, "read", contactId));
    ASSERT_EQ(outgoingChanged.size(), 1);
    EXPECT_EQ(outgoingChanged[0].at(0).value<QModelIndex>().row(), 0);
    EXPECT_EQ(outgoing.data(outgoing.index(0), MessageListModel::StatusRole).toString(), "read");
    changed.clear();
    Q_EMIT client.chat().relay().messages(receiptFrame(QStringLiteral("first"), "read", chatId));
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(model.data(model.index(1), MessageListModel::StatusRole).toString(), "delivered");
    EXPECT_TRUE(resets.isEmpty());

    // Deleting the chat empties the list.
    client.chat().deleteChat(chatId);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(ModelsTest, AutoDeleteRemovesTheOldestRowsAndTheTileFollows)
{
    const QString sender(64, u'e');
    const QString chatId = sender.left(8);
    // Three messages a minute apart, the newest last.
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    for (int i = 0; i < 3; ++i) {
        protocol::Json frame = messageFrame(QStringLiteral("m%1").arg(i), sender);
        frame["timestamp"] = first.addSecs(60 * i).toMSecsSinceEpoch();
        Q_EMIT client.chat().relay().messages(frame);
        ASSERT_TRUE(waitUntil([&] { return client.messages(chatId).size() == i + 1; }));
    }
    MessageListModel messages(client.chat(), chatId);
    ChatListModel chats(client.chat());
    QAbstractItemModelTester tester(&messages, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester chatTester(&chats, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&messages, &QAbstractItemModel::modelReset);
    ASSERT_EQ(messages.rowCount(), 3);
    ASSERT_EQ(client.state().findChat(chatId)->unreadCount(), 3);

    // The two oldest (rows 1 and 2: the newest is row 0) go; the third is at the limit.
    EXPECT_EQ(client.chat().removeMessagesBefore(first.addSecs(120)), 2);
    EXPECT_EQ(messages.rowCount(), 1);
    EXPECT_EQ(messages.data(messages.index(0), MessageListModel::MessageIdRole).toString(), QStringLiteral("m2"));
    EXPECT_EQ(messages.rowOf(QStringLiteral("m2")), 0);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(chats.data(chats.index(0), ChatListModel::UnreadCountRole).toInt(), 1);

    // Nothing older is left: a second pass changes nothing.
    EXPECT_EQ(client.chat().removeMessagesBefore(first.addSecs(120)), 0);
    EXPECT_EQ(client.chat().removeMessagesBefore(first.addSecs(121)), 1);
    EXPECT_EQ(messages.rowCount(), 0);
    EXPECT_EQ(chats.rowCount(), 1) << "the chat stays in the list, empty";
    EXPECT_EQ(chats.data(chats.index(0), ChatListModel::UnreadCountRole).toInt(), 0);
}

} // namespace

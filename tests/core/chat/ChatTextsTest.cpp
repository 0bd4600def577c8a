// The texts the chat store reads: invite and contact strings, hex payloads,
// and the duplicate filter's order.

#include "models/ContactString.h"
#include "models/RecordError.h"
#include "stores/chat/history/ChatStorageCodec.h"
#include "stores/chat/HexText.h"
#include "stores/chat/ReceivedIds.h"

#include <gtest/gtest.h>

using namespace corvane;

namespace {

// Sixty-four characters, "ab" repeated 32 times; the cases below cut it to 63, lengthen it to 65
// and take its first 12 characters for the fallback name.
const QString kKey = QStringLiteral("ab").repeated(32);

// One parse case: `what` labels a failure, and an empty `expected` means parseContactString must
// refuse the text.
struct ContactCase {
    const char *what;
    QString text;
    std::optional<ParsedContact> expected;
};

class ContactStringTest : public ::testing::TestWithParam<ContactCase> {};

TEST_P(ContactStringTest, ReadsAsTheNewChatDialogDoes)
{
    // Presence is asserted first, so a mismatch stops the case before `expected` is dereferenced.
    const ContactCase &c = GetParam();
    const auto parsed = parseContactString(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.what;
    if (parsed) {
        EXPECT_EQ(parsed->name, c.expected->name) << c.what;
        EXPECT_EQ(parsed->key, c.expected->key) << c.what;
    }
}

// An invite carries a user-id part before the key; the name is everything after the key's colon,
// so colons inside it survive, and with no name part it falls back to kKey.left(12). An empty
// name, or a key of 63 or 65 characters, is refused. A contact string is read after surrounding
// whitespace is trimmed, as the padded case shows, and must have a non-empty name after the key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContactStringTest,
    ::testing::Values(
        ContactCase{"invite", "corvane:invite:abababab:" + kKey + ":Anna", ParsedContact{"Anna", kKey}},
        ContactCase{"colons survive in the name", "corvane:invite:abababab:" + kKey + ":Dr: Who",
                    ParsedContact{"Dr: Who", kKey}},
        ContactCase{"two parts name the key's start", "corvane:invite:abababab:" + kKey,
                    ParsedContact{kKey.left(12), kKey}},
        ContactCase{"empty name refused", "corvane:invite:abababab:" + kKey + ":", std::nullopt},
        ContactCase{"63-character key refused", "corvane:invite:abababab:" + kKey.left(63) + ":Anna", std::nullopt},
        ContactCase{"65-character key refused", "corvane:invite:abababab:" + kKey + "a:Anna", std::nullopt},
        ContactCase{"contact", "  corvane:contact:" + kKey + ":Team: Red \n", ParsedContact{"Team: Red", kKey}},
        ContactCase{"contact without a name", "corvane:contact:" + kKey + ":", std::nullopt},
        ContactCase{"contact with the colon first", "corvane:contact::" + kKey, std::nullopt},
        ContactCase{"other scheme text", "corvane:hello:" + kKey + ":x", std::nullopt},
        ContactCase{"plain key", kKey, std::nullopt}));

TEST(ContactStringWriters, InviteAndContactReadBack)
{
    // With no name given, the invite writer puts the user id in the name slot.
    EXPECT_EQ(inviteString("abababab", kKey, std::nullopt), "corvane:invite:abababab:" + kKey + ":abababab");
    const auto invite = parseContactString(inviteString("abababab", kKey, QStringLiteral("Ann: B")));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->name, "Ann: B");
    const auto contact = parseContactString(contactString(kKey, QStringLiteral("Bob")));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->key, kKey);
}

// Letter case does not matter, a trailing odd digit is dropped ("6869f" gives "hi"), and empty
// input or any non-hex character, a sign or space included, gives no value.
TEST(HexText, ReadsUtf8FromHexPairs)
{
    EXPECT_EQ(hexToUtf8("68656C6c6f"), QStringLiteral("hello"));
    EXPECT_EQ(hexToUtf8("f09f9492"), QStringLiteral("🔒"));
    EXPECT_EQ(hexToUtf8("6869f"), QStringLiteral("hi")) << "a last single digit is ignored";
    EXPECT_EQ(hexToUtf8("ff"), QString(QChar::ReplacementCharacter)) << "malformed UTF-8 is replaced";
    EXPECT_FALSE(hexToUtf8(""));
    EXPECT_FALSE(hexToUtf8("6g"));
    EXPECT_FALSE(hexToUtf8("+1"));
    EXPECT_FALSE(hexToUtf8(" 1"));
}

TEST(ReceivedIdsTest, KeepsTheNewestInOrderAndCopiesOnlyWhenShared)
{
    ReceivedIds ids;
    for (int i = 0; i < 5; ++i) {
        ids.insert(QString::number(i));
    }
    // A repeat neither grows the set nor moves "2" to the end, which is why ordered() below still
    // lists "2" first.
    ids.insert(QStringLiteral("2"));
    EXPECT_EQ(ids.size(), 5);
    const ReceivedIds snapshot = ids;
    // Keeps the three newest by first insertion: 0,1,2,3,4 becomes 2,3,4, while the earlier copy
    // still holds all five.
    ids.trimTo(3);
    EXPECT_FALSE(ids.contains("0"));
    EXPECT_FALSE(ids.contains("1"));
    EXPECT_TRUE(ids.contains("4"));
    EXPECT_TRUE(snapshot.contains("0")) << "a copy keeps its own ids";
    // "0" was trimmed away, so it counts as new and is appended: 2,3,4,0.
    ids.insert(QStringLiteral("0"));
    EXPECT_EQ(ids.ordered(), (std::deque<QString>{"2", "3", "4", "0"}));
}

} // namespace

namespace {

// Each sample's appendMessageJson output must equal toJson().dump() byte for byte; the samples
// cover escapes, control characters, non-ASCII text, a negative timestamp and a message with no
// text. The map then goes through encodeMessages and decodeMessages: a chat with no messages keeps
// its key, and `ids` holds one entry per message, 3 here.
TEST(ChatStorageCodecTest, WritesMessagesExactlyAsTheirJsonAndReadsThemBack)
{
    const QList<Message> samples = {
        Message({.id = "1", .chatId = "c", .senderId = "s", .text = QStringLiteral("plain"),
                 .timestamp = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC),
                 .status = MessageStatus::read, .isOutgoing = true}),
        Message({.id = "2\"\\", .chatId = "c", .senderId = "s",
                 .text = QStringLiteral("tab\t nl\n cr\r bell\x07 del\x7f quote\" 🎉 Жж"),
                 .type = MessageType::image, .imagePath = QStringLiteral("/p/a b.png"),
                 .timestamp = QDateTime::fromMSecsSinceEpoch(-5, Qt::UTC), .encryptedPayload = "x"}),
        Message({.id = "3", .chatId = "c", .senderId = "s", .timestamp = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)}),
    };
    for (const Message &message : samples) {
        std::string direct;
        appendMessageJson(direct, message);
        EXPECT_EQ(direct, message.toJson().dump());
    }
    const DecodedMessages decoded = decodeMessages(encodeMessages({{"c", samples}, {"empty", {}}}));
    ASSERT_EQ(decoded.messages.value("c").size(), 3);
    EXPECT_EQ(decoded.messages.value("c")[1].toJson(), samples[1].toJson());
    EXPECT_TRUE(decoded.messages.contains("empty"));
    EXPECT_EQ(decoded.ids.size(), 3);
}

TEST(ChatStorageCodecTest, RefusesStoredMessagesOfTheWrongShape)
{
    const QString valid = R"({"id":"1","chatId":"c","senderId":"s","timestamp":5})";
    // Each text is wrong in one way: a top-level array, a chat value that is not a list, a list
    // member that is not a full message object, an unclosed list, or text that is not JSON.
    for (const QString &text : {QStringLiteral("[]"), QStringLiteral(R"({"c":5})"), QStringLiteral(R"({"c":{}})"),
                                QStringLiteral(R"({"c":[5]})"), QStringLiteral(R"({"c":[[]]})"),
                                QStringLiteral(R"({"c":[{"id":"1"}]})"), QStringLiteral(R"({"c":[)") + valid,
                                QStringLiteral("secret text")}) {
        EXPECT_THROW(decodeMessages(text), RecordError) << text.toStdString();
        // Run again to read the message: none may contain the word "secret" from the input, so the
        // stored text is never echoed into an error.
        try {
            decodeMessages(text);
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the text is not quoted";
        }
    }
    // The same record that failed when unclosed is accepted once the list and object are closed.
    EXPECT_EQ(decodeMessages(QStringLiteral(R"({"c":[)") + valid + "]}").messages.value("c").size(), 1);
}

} // namespace

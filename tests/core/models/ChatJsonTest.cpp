/*
 * Checks Chat's JSON form and its copy helper. fromJson requires a text id and name and takes
 * defaults for absent or null optional keys. It throws RecordError on a wrong type, an unknown
 * enum name, an out-of-range number or input that is not an object. toJson writes every field in a
 * fixed order, writes absent optional fields as null, and stores times as milliseconds since the
 * epoch. The enum text forms are checked alongside.
 */
#include "models/Chat.h"
#include "models/RecordError.h"

#include <gtest/gtest.h>

using namespace corvane;

TEST(ChatJson, OnlyIdAndNameGiveTheDefaults)
{
    const Chat chat = Chat::fromJson(Json::parse(R"({"id":"a1b2c3d4","name":"Ann"})"));
    EXPECT_EQ(chat.id(), "a1b2c3d4");
    EXPECT_EQ(chat.name(), "Ann");
    EXPECT_EQ(chat.type(), ChatType::direct);
    EXPECT_EQ(chat.unreadCount(), 0);
    EXPECT_FALSE(chat.isPinned());
    EXPECT_FALSE(chat.isMuted());
    EXPECT_FALSE(chat.isOnline());
    EXPECT_FALSE(chat.avatarPath());
    EXPECT_FALSE(chat.lastMessage());
    EXPECT_FALSE(chat.lastMessageTime());
    EXPECT_FALSE(chat.memberCount());
    EXPECT_FALSE(chat.subscriberCount());
    EXPECT_FALSE(chat.peerPublicKey());
    EXPECT_EQ(chat.peerTrustLevel(), TrustLevel::unverified);
}

TEST(ChatJson, NullsTakeDefaultsAndAreWrittenBackAsNull)
{
    const Chat chat = Chat::fromJson(Json::parse(
        R"({"id":"g","name":"Team","type":null,"lastMessageTime":null,"unreadCount":null,"isPinned":null})"));
    EXPECT_EQ(chat.type(), ChatType::direct);
    EXPECT_FALSE(chat.lastMessageTime());
    EXPECT_EQ(chat.unreadCount(), 0);

    // Defaults are written as values ("direct", 0, false), while absent optional fields are
    // written as null, and the keys appear in this fixed order.
    EXPECT_EQ(
        chat.toJson().dump(),
        R"({"id":"g","type":"direct","name":"Team","avatarPath":null,"lastMessage":null,)"
        R"("lastMessageTime":null,"unreadCount":0,"isPinned":false,"isMuted":false,"isOnline":false,)"
        R"("memberCount":null,"subscriberCount":null,"peerPublicKey":null,"peerTrustLevel":"unverified"})");
}

TEST(ChatJson, RoundTripKeepsEveryFieldToTheMillisecond)
{
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'123'456);
    const Chat original({.id = "7f3a9c1e",
                         .type = ChatType::channel,
                         .name = "Новости",
                         .avatarPath = "/tmp/a.png",
                         .lastMessage = "hi",
                         .lastMessageTime = when,
                         .unreadCount = 3,
                         .isPinned = true,
                         .isMuted = true,
                         .isOnline = true,
                         .memberCount = 12,
                         .subscriberCount = 400,
                         .peerPublicKey = "7f3a9c1e00112233",
                         .peerTrustLevel = TrustLevel::blocked});
    const Json json = original.toJson();
    // Going through dump and parse checks the text form, not only the in-memory value.
    const Chat back = Chat::fromJson(Json::parse(json.dump()));
    EXPECT_EQ(back.toJson(), json);
    EXPECT_EQ(back.lastMessageTime()->toMSecsSinceEpoch(), 1'700'000'123'456);
    EXPECT_EQ(back.name(), "Новости");
    // Times are stored as integer milliseconds, so the 456 ms part survives the round trip.
    EXPECT_EQ(json["lastMessageTime"], 1'700'000'123'456);
}

TEST(ChatJson, CopyWithChangesOnlyWhatIsGiven)
{
    const Chat chat({.id = "c", .name = "Bo", .lastMessage = "old", .unreadCount = 5, .isPinned = true});
    // copyWith takes a partial set of fields, and every field it does not name keeps its value
    // from chat.
    const Chat read = chat.copyWith({.unreadCount = 0});
    EXPECT_EQ(read.unreadCount(), 0);
    EXPECT_EQ(read.lastMessage(), "old");
    EXPECT_TRUE(read.isPinned());
    EXPECT_EQ(chat.unreadCount(), 5); // the original is untouched

    const Chat verified = chat.copyWith({.lastMessage = "new", .peerTrustLevel = TrustLevel::verified});
    EXPECT_EQ(verified.lastMessage(), "new");
    EXPECT_EQ(verified.unreadCount(), 5);
    EXPECT_EQ(verified.peerTrustLevel(), TrustLevel::verified);
}

TEST(ChatJson, BadInputIsAnError)
{
    // Each case breaks one rule: a missing or null required key, a wrong JSON type, or an enum
    // name that is miscased or unknown. Others give a fraction or 2^32 where an integer is
    // expected, a date as text, a time too far in the future, or a top-level array.
    const char *cases[] = {
        R"({"name":"x"})",                          // id missing
        R"({"id":"x"})",                            // name missing
        R"({"id":null,"name":"x"})",                // required key null
        R"({"id":5,"name":"x"})",                   // number for text
        R"({"id":"x","name":"x","type":"Direct"})", // names are case-sensitive
        R"({"id":"x","name":"x","type":"secret"})",
        R"({"id":"x","name":"x","peerTrustLevel":"trusted"})",
        R"({"id":"x","name":"x","isPinned":"true"})", // text for a boolean
        R"({"id":"x","name":"x","isMuted":1})",
        R"({"id":"x","name":"x","unreadCount":"3"})",
        R"({"id":"x","name":"x","unreadCount":1.5})",
        R"({"id":"x","name":"x","memberCount":4294967296})",
        R"({"id":"x","name":"x","lastMessageTime":"2024-01-01"})",
        R"({"id":"x","name":"x","lastMessageTime":9000000000000000})", // beyond the date range
        R"(["x"])",
    };
    for (const char *text : cases) {
        EXPECT_THROW(Chat::fromJson(Json::parse(text)), RecordError) << text;
    }
}

TEST(RecordEnums, TextFormNamesTheEnumeration)
{
    // toString prefixes the enumeration's name, as in "ChatType.direct", while
    // messageStatusFromName takes the bare value name.
    EXPECT_EQ(toString(ChatType::direct), "ChatType.direct");
    EXPECT_EQ(toString(MessageStatus::delivered), "MessageStatus.delivered");
    EXPECT_EQ(toString(TrustLevel::changed), "TrustLevel.changed");
    EXPECT_EQ(toString(MessageType::image), "MessageType.image");
    EXPECT_EQ(messageStatusFromName("failed"), MessageStatus::failed);
}

/*
 * Tests the protocol's group state, group payload and send batch types. It covers JSON round
 * trips, the shape rules fromJson enforces by throwing ProtocolError, the mark that sets a group
 * payload apart from plain text, and the frame kind and count limits of a send batch. Test members
 * are built from keys of one repeated digit, so each user id follows from its key.
 */
#include "protocol/GroupState.h"
#include "protocol/ProtocolError.h"
#include "protocol/SendBatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

using namespace corvane::protocol;

namespace {

// The 64-character key repeats one digit, and the user id is its first 8 characters. For example,
// '1' gives id "11111111". The second key field is 64 'e's for every member.
GroupMember member(char digit, const std::string &name)
{
    const std::string key(64, digit);
    return GroupMember{key.substr(0, 8), key, std::string(64, 'e'), name};
}

// Ann is the only admin. The group name holds quotes and a non-ASCII character and the third
// member's name is empty; both must survive the round trip.
GroupState threeMembers()
{
    GroupState state;
    state.groupId = std::string(32, 'a');
    state.name = "Hikers \"on\" tour 🥾";
    state.version = 3;
    state.members = {member('1', "Ann"), member('2', "Ben"), member('3', "")};
    state.admins = {"11111111"};
    return state;
}

TEST(GroupState, ReadsBackWhatItWritesAndSignsItsOwnText)
{
    const GroupState state = threeMembers();
    // The round trip goes through text, with dump then parse, not just through Json objects.
    const GroupState read = GroupState::fromJson(Json::parse(state.toJson().dump()));
    EXPECT_EQ(read.toJson(), state.toJson());
    EXPECT_EQ(read.signingText(), state.signingText()) << "the signature holds after the trip";
    EXPECT_TRUE(read.isAdmin("11111111"));
    EXPECT_FALSE(read.isAdmin("22222222"));
    GroupState renamed = state;
    renamed.name = "Other";
    // Changing only the name changes the signing text.
    EXPECT_NE(renamed.signingText(), state.signingText());
}

TEST(GroupState, RefusesAStateOfTheWrongShape)
{
    // Each case breaks one rule in an otherwise valid three-member state. fromJson must then throw
    // ProtocolError, and the case's words are printed on failure.
    const std::pair<const char *, std::function<void(Json &)>> cases[] = {
        {"an id that is not 32 lowercase hex", [](Json &j) { j["group_id"] = std::string(32, 'A'); }},
        {"an empty name", [](Json &j) { j["name"] = ""; }},
        {"version 0", [](Json &j) { j["version"] = 0; }},
        {"no members", [](Json &j) { j["members"] = Json::array(); }},
        {"a member twice", [](Json &j) { j["members"].push_back(j["members"][0]); }},
        {"a user id that is not its key's", [](Json &j) { j["members"][1]["user_id"] = "11111111"; }},
        {"a key that is not hex", [](Json &j) { j["members"][1]["x25519"] = std::string(64, 'z'); }},
        {"an admin who is no member", [](Json &j) { j["admins"] = Json::array({"99999999"}); }},
        {"no admin", [](Json &j) { j["admins"] = Json::array(); }},
        {"more than the most members",
         [](Json &j) {
             Json list = Json::array();
             // i runs from 0 to kMaxGroupMembers inclusive, making one member more than the limit.
             for (std::size_t i = 0; i <= kMaxGroupMembers; ++i) {
                 char hex[65];
                 // Each key is i as 8 hex digits followed by 56 zeros, and its user id is those
                 // first 8 digits; i = 10 gives "0000000a". Keys and ids stay distinct and valid.
                 std::snprintf(hex, sizeof hex, "%08zx%056d", i, 0);
                 list.push_back(GroupMember{std::string(hex, 8), hex, std::string(64, 'e'), "m"}.toJson());
             }
             j["members"] = list;
             // The first member is made admin, so the member count is the only broken rule.
             j["admins"] = Json::array({list[0]["user_id"]});
         }},
    };
    for (const auto &[what, change] : cases) {
        // Each case starts from a fresh state, so changes do not build up.
        Json json = threeMembers().toJson();
        change(json);
        EXPECT_THROW(GroupState::fromJson(json), ProtocolError) << what;
    }
}

TEST(GroupPayload, OnlyMarkedPlaintextIsAGroupPayload)
{
    GroupPayload payload;
    payload.groupId = std::string(32, 'a');
    payload.kind = GroupPayload::Kind::message;
    // The text looks like JSON with a group_id and holds a non-ASCII dash, so it must be carried
    // as an opaque string.
    payload.text = "{\"group_id\": \"x\"} — hi";
    const auto read = GroupPayload::fromPlaintext(payload.toPlaintext());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, payload.text);

    // A direct chat's text, even one that looks like a payload, stays text.
    EXPECT_FALSE(GroupPayload::fromPlaintext(payload.toJson().dump()));
    EXPECT_FALSE(GroupPayload::fromPlaintext(""));
    // Once marked, the rest must parse: a mark followed by broken JSON throws instead of returning
    // nothing.
    EXPECT_THROW(GroupPayload::fromPlaintext(std::string(kGroupPayloadMark) + "{"), ProtocolError);

    GroupPayload update;
    update.groupId = std::string(32, 'b');
    update.kind = GroupPayload::Kind::update;
    update.update = GroupUpdate{threeMembers(), "11111111", "00ff"};
    // The payload's group id is 'b' repeated while the state inside is for the 'a' group, so
    // reading it throws.
    EXPECT_THROW(GroupPayload::fromPlaintext(update.toPlaintext()), ProtocolError) << "an update for another group";
}

TEST(SendBatch, CarriesOnlyChatFramesWithinItsSize)
{
    WireTextMessage text;
    text.id = "g";
    text.to = "bob12345";
    text.fromSealedCert = textToBytes("ff");
    SendBatchRequest batch;
    batch.messages.emplace_back(text);
    // Reading back what was written gives the same JSON.
    EXPECT_EQ(SendBatchRequest::fromJson(Json::parse(batch.toJson().dump())).toJson(), batch.toJson());

    Json typing = batch.toJson();
    typing["messages"].push_back(TypingMessage{}.toJson());
    // A typing message is not a chat frame, so a batch holding one throws.
    EXPECT_THROW(SendBatchRequest::fromJson(typing), ProtocolError);
    Json many = Json::object({{"messages", Json::array()}});
    // One frame over kMaxBatchFrames makes the batch throw.
    for (std::size_t i = 0; i <= kMaxBatchFrames; ++i) {
        many["messages"].push_back(text.toJson());
    }
    EXPECT_THROW(SendBatchRequest::fromJson(many), ProtocolError);

    SendBatchAnswer answer;
    // The first result has no error; the second, not stored, carries an error text and HTTP status
    // 404, both of which must survive the round trip.
    answer.results = {BatchResult{"bob12345", "g", true}, BatchResult{"nobody00", "g", false, "unknown recipient", 404}};
    const SendBatchAnswer read = SendBatchAnswer::fromJson(Json::parse(answer.toJson().dump()));
    ASSERT_EQ(read.results.size(), 2u);
    EXPECT_TRUE(read.results[0].stored);
    EXPECT_EQ(read.results[1].error, "unknown recipient");
    EXPECT_EQ(read.results[1].httpStatus, 404);
}

} // namespace

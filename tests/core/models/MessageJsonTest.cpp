/*
 * Checks Message's JSON form: which keys may be left out and the defaults they take, the exact key
 * order and value forms toJson writes, when receipt times and the travel object appear, which
 * malformed values make fromJson throw RecordError, copyWith returning a changed copy, and
 * displayTime's local-zone format. Each test starts from minimal(), which holds only id, chatId,
 * senderId and timestamp, and changes one thing at a time.
 */
#include "models/Message.h"
#include "models/RecordError.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace corvane;

namespace {

// The smallest record the tests read, so every other key is absent and its default shows.
Json minimal()
{
    return Json::parse(R"({"id":"m1","chatId":"c1","senderId":"u1","timestamp":1700000000000})");
}

} // namespace

TEST(MessageJson, MissingOptionalKeysTakeDefaults)
{
    const Message m = Message::fromJson(minimal());
    EXPECT_EQ(m.status(), MessageStatus::pending);
    EXPECT_EQ(m.type(), MessageType::text);
    EXPECT_FALSE(m.isOutgoing());
    EXPECT_FALSE(m.text());
    EXPECT_FALSE(m.imagePath());
    EXPECT_FALSE(m.encryptedPayload());
    // The timestamp is milliseconds since the epoch and comes back exactly, not rounded to
    // seconds.
    EXPECT_EQ(m.timestamp().toMSecsSinceEpoch(), 1'700'000'000'000);
}

TEST(MessageJson, RoundTripKeepsEveryFieldInOrder)
{
    // A negative timestamp (-1234 ms, before the epoch) and non-ASCII text with an emoji check
    // that neither is altered on the way through.
    const Message original({.id = "m9",
                            .chatId = "c1",
                            .senderId = "ab12cd34ef",
                            .text = "Привет 👋",
                            .type = MessageType::image,
                            .imagePath = "/p.png",
                            .timestamp = QDateTime::fromMSecsSinceEpoch(-1'234),
                            .status = MessageStatus::queued,
                            .isOutgoing = true,
                            .encryptedPayload = "{}"});
    const Json json = original.toJson();
    // Comparing the whole dump pins both the key order (id first, encryptedPayload last) and the
    // value forms: enums as lower-case names, the timestamp as a plain integer.
    EXPECT_EQ(json.dump(),
              R"({"id":"m9","chatId":"c1","senderId":"ab12cd34ef","text":"Привет 👋","type":"image",)"
              R"("imagePath":"/p.png","timestamp":-1234,"status":"queued","isOutgoing":true,)"
              R"("encryptedPayload":"{}"})");
    // Reading the dump back and writing again must give equal JSON, so fromJson accepts everything
    // toJson writes.
    EXPECT_EQ(Message::fromJson(Json::parse(json.dump())).toJson(), json);

    const Message bare = Message::fromJson(minimal());
    // Absent optional strings are written as null rather than left out, which is why a bare record
    // still has ten keys below.
    EXPECT_EQ(bare.toJson()["text"], nullptr);
    EXPECT_EQ(bare.toJson()["encryptedPayload"], nullptr);
}

TEST(MessageJson, ReceiptTimesAndTravelAreWrittenOnlyWhenKnownAndReadBack)
{
    const Message bare = Message::fromJson(minimal());
    // The ten are the keys of the round-trip dump above; deliveredAt, readAt and travel would each
    // add one.
    EXPECT_EQ(bare.toJson().size(), 10u) << "a record without them keeps its ten keys";
    EXPECT_FALSE(bare.deliveredAt());
    EXPECT_FALSE(bare.travel().isKnown());

    // Each withTimes call gives only one of the two times; the second call's nullopt for the
    // delivered time must leave the first call's value in place.
    const Message known = bare.withTimes(QDateTime::fromMSecsSinceEpoch(1'700'000'001'000), std::nullopt)
                              .withTimes(std::nullopt, QDateTime::fromMSecsSinceEpoch(1'700'000'002'000))
                              .withTravel({.sealing = MessageSealing::groupFanOut, .recipients = 3, .tries = 2,
                                           .waited = true});
    const Json json = known.toJson();
    EXPECT_EQ(json["deliveredAt"], 1'700'000'001'000) << "a later time given alone keeps the earlier one";
    EXPECT_EQ(json["readAt"], 1'700'000'002'000);
    EXPECT_EQ(json["travel"].dump(), R"({"sealing":"groupFanOut","recipients":3,"tries":2,"waited":true})");
    const Message back = Message::fromJson(json);
    EXPECT_EQ(back.deliveredAt(), known.deliveredAt());
    EXPECT_EQ(back.readAt(), known.readAt());
    EXPECT_EQ(back.travel(), known.travel());
    // A status change keeps them.
    EXPECT_EQ(back.copyWith(MessageStatus::read).travel().recipients, 3);

    Json bad = json;
    // An unknown sealing name inside travel fails the whole record, not just its travel part.
    bad["travel"]["sealing"] = "carrierPigeon";
    EXPECT_THROW(Message::fromJson(bad), RecordError);
}

TEST(MessageJson, BadInputIsAnError)
{
    // Each case breaks one key of an otherwise valid record: null where a value is needed, a wrong
    // JSON type (a string or float timestamp, a string boolean, a boolean text), or an enum name
    // that is unknown or differs only in case ("Sent").
    const std::pair<const char *, Json> cases[] = {
        {"id", nullptr},         {"chatId", 7},      {"timestamp", nullptr}, {"timestamp", "1700000000000"},
        {"timestamp", 1.7e12},   {"status", "Sent"}, {"status", "lost"},     {"type", "video"},
        {"isOutgoing", "false"}, {"text", false},
    };
    for (const auto &[key, value] : cases) {
        Json json = minimal();
        json[key] = value;
        EXPECT_THROW(Message::fromJson(json), RecordError) << key << "=" << value.dump();
    }
    Json noSender = minimal();
    // Leaving a required key out entirely is an error too, not only setting it to null.
    noSender.erase("senderId");
    EXPECT_THROW(Message::fromJson(noSender), RecordError);
}

TEST(MessageJson, CopyWithSetsStatusAndOptionallyId)
{
    const Message m = Message::fromJson(minimal());
    const Message sent = m.copyWith(MessageStatus::sent);
    EXPECT_EQ(sent.status(), MessageStatus::sent);
    EXPECT_EQ(sent.id(), "m1");
    const Message renamed = m.copyWith(MessageStatus::read, QStringLiteral("m2"));
    EXPECT_EQ(renamed.id(), "m2");
    EXPECT_EQ(renamed.status(), MessageStatus::read);
    // copyWith builds a new Message; the one it was called on keeps pending.
    EXPECT_EQ(m.status(), MessageStatus::pending);
}

TEST(MessageJson, DisplayTimeIsLocalHourAndMinute)
{
    // A zone far from UTC, so a time shown in UTC would be caught.
    qputenv("TZ", "Asia/Kolkata");
    // tzset makes the C library reread TZ after qputenv, so later local-time conversions in this
    // process use the new zone.
    tzset();
    const QDate day(2024, 3, 5);
    const struct {
        QTime time;
        const char *shown;
    } cases[] = {
        {QTime(9, 5), "09:05"}, {QTime(23, 59), "23:59"}, {QTime(0, 0), "00:00"}, {QTime(12, 30), "12:30"}};
    for (const auto &c : cases) {
        // Each time is built as local time on a fixed day, so the milliseconds depend on the zone
        // while the shown hour and minute must not; 0:00 checks midnight shows as 00:00.
        const qint64 ms = QDateTime(day, c.time, Qt::LocalTime).toMSecsSinceEpoch();
        Json json = minimal();
        json["timestamp"] = ms;
        EXPECT_EQ(Message::fromJson(json).displayTime(), c.shown);
    }
}

// The relay's quick paths against the protocol library: the reader of "/send"
// bodies must give the protocol reader's record wherever it gives one (and take
// the usual posts itself), and the signed text must be the protocol's text.
#include "api/SendBodyReader.h"
#include "auth/SigningText.h"

#include "protocol/ProtocolError.h"
#include "protocol/RequestSignature.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::relay::test {
namespace {

using protocol::Json;

// The record as the protocol reader gives it, or "refused".
std::string generalReading(const std::string &body)
{
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return "refused";
    }
    try {
        return std::visit([](const auto &record) { return record.toJson().dump(); }, protocol::parseSendBody(json));
    } catch (const protocol::ProtocolError &) {
        return "refused";
    }
}

std::string chatPost(const std::string &patch)
{
    return R"({"type":"Message","id":"m-1","to":"bob12345","from_sealed_cert":[97,98,99],)"
           R"("ciphertext":[0,1,127,128,255],"nonce":[9],"message_number":7)" +
           patch + "}";
}

TEST(SendBodyReaderTest, GivesWhatTheProtocolReaderGivesOrStepsAside)
{
    struct Case {
        std::string body;
        bool quick; // the quick reader must take it
    } cases[] = {
        {chatPost(""), true},
        {R"({"type":"PreKeyMessage","id":"p","to":"t","from_sealed_cert":[1],"ephemeral_key":[2,3],)"
         R"("ciphertext":[],"nonce":[4]})",
         true},
        {chatPost(R"(,"extra":{"nested":[1.5,"x",null]},"more":[-1])"), true},
        {R"( { "type" : "Message" , "id":"m","to":"t","from_sealed_cert":[ 1 , 2 ],"ciphertext":[],)"
         R"("nonce":[],"message_number":-3 } )",
         true},
        {R"({"message_number":1,"nonce":[],"ciphertext":[5],"from_sealed_cert":[],"to":"t","id":"i",)"
         R"("type":"Message"})",
         true},
        {chatPost(R"(,"id":"again")"), false},
        {chatPost(R"(,"type":"PreKeyMessage")"), false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[256],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[-1],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[1.0],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[-0],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[[1]],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":"abc","ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":1.5})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":18446744073709551615})",
         false},
        {R"({"type":"Message","id":"m","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[]})", false},
        {R"({"type":"PreKeyMessage","id":"p","to":"t","from_sealed_cert":[1],"ciphertext":[],"nonce":[]})", false},
        {R"({"type":"Message","id":7,"to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {R"({"type":"Message","id":"\u00e9\ud83d\ude00","to":"t","from_sealed_cert":[],"ciphertext":[],)"
         R"("nonce":[],"message_number":0})",
         false},
        {R"({"type":"Message","id":"\ud800","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {"{\"type\":\"Message\",\"id\":\"tab\there\",\"to\":\"t\",\"from_sealed_cert\":[],\"ciphertext\":[],"
         "\"nonce\":[],\"message_number\":0}",
         false},
        {"{\"type\":\"Message\",\"id\":\"bad \xff utf-8\",\"to\":\"t\",\"from_sealed_cert\":[],\"ciphertext\":[],"
         "\"nonce\":[],\"message_number\":0}",
         false},
        {R"({"type":"Message","id":"\u00e9","to":"t","from_sealed_cert":[],"ciphertext":[],"nonce":[],)"
         R"("message_number":0})",
         false},
        {"{\"type\":\"Message\",\"id\":\"\xc3\xa9\",\"to\":\"t\",\"from_sealed_cert\":[],\"ciphertext\":[],"
         "\"nonce\":[],\"message_number\":0}",
         true},
        {"\xef\xbb\xbf" + chatPost(""), false},
        {chatPost("") + " x", false},
        {chatPost("").substr(0, 40), false},
        {R"({"type":"Typing","to":"t","is_typing":true})", false},
        {R"({"to":"t","id":"e","sender_pk":"k","nonce":null,"ciphertext":"c"})", false},
        {"[1,2]", false},
        {"", false},
    };
    for (const auto &c : cases) {
        auto quick = readMessagePost(c.body);
        if (c.quick) {
            EXPECT_TRUE(quick.has_value()) << c.body;
        }
        if (quick) {
            std::string reading = std::visit([](const auto &record) { return record.toJson().dump(); }, *quick);
            EXPECT_EQ(reading, generalReading(c.body)) << c.body;
        }
    }
}

TEST(SigningTextTest, IsTheProtocolsText)
{
    struct Case {
        std::string method, target, timestamp, body;
    } cases[] = {
        {"POST", "/send", "1700000000000", chatPost("")},
        {"GET", "/ws?user_id=abcd1234", "1", ""},
        {"POST", "/ack", "-5", std::string(70000, '\xff')},
        {"POST", "/prekey/upload", "x", std::string("a\0b", 3)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(requestSigningText(c.method, c.target, c.timestamp, c.body),
                  protocol::requestSigningText(c.method, c.target, c.timestamp, c.body))
            << c.method << " " << c.target;
    }
}

} // namespace
} // namespace corvane::relay::test

// Reading ratchet state and message texts. What another JSON writer may produce is accepted; what the
// tree parser used to refuse is still refused (nlohmann's parser, which the library used to read these
// texts with, is the reference for syntax); members known to the library may appear only once.
#include "cv_call.hpp"

#include <random>

using namespace cvtest;

namespace {

// The two ratchet state texts of a new session; alice holds the initiator's.
struct Session {
    std::string alice, bob;
};

// Runs X3DH without a one-time pre-key and initializes both sides. Alice's state (role 1) is
// returned first and Bob's (role 0) second.
Session start()
{
    const ordered_json a = take_json(cv_generate_identity()), b = take_json(cv_generate_identity());
    const ordered_json spk = take_json(cv_generate_keypair());
    const std::string a_sk = a["x25519_secret"], a_pk = a["x25519_public"], b_sk = b["x25519_secret"],
                      b_pk = b["x25519_public"], spk_sk = spk["secret_key"], spk_pk = spk["public_key"];
    const ordered_json init =
        take_json(cv_x3dh_initiate(a_sk.c_str(), a_pk.c_str(), b_pk.c_str(), spk_pk.c_str(), nullptr));
    const std::string eph = init["ephemeral_public"], shared = init["shared_secret"];
    const std::string responder =
        take(cv_x3dh_respond(b_sk.c_str(), spk_sk.c_str(), nullptr, a_pk.c_str(), eph.c_str()));
    return {take(cv_ratchet_init(shared.c_str(), 1)), take(cv_ratchet_init(responder.c_str(), 0))};
}

// {"state", "message"} of an encryption.
std::pair<std::string, std::string> encrypt(const std::string &state, const char *text)
{
    const ordered_json r = take_json(cv_ratchet_encrypt(state.c_str(), text, ""));
    return {r["state"].dump(), r["message"].dump()};
}

// The plaintext, or the error.
std::string decrypt(const std::string &state, const std::string &message)
{
    // The given state is not advanced, so a test can decrypt from the same state any number of
    // times.
    const std::string r = take(cv_ratchet_decrypt(state.c_str(), message.c_str()));
    return is_error(r) ? r : ordered_json::parse(r)["plaintext"].get<std::string>();
}

// `object` with `member` (raw JSON text: "key":value) added last.
std::string with_member(const std::string &object, const std::string &member)
{
    // Drops the final character, which must be the closing brace of a non-empty compact object,
    // and appends ",member}". For example, {"a":1} with "b":2 gives {"a":1,"b":2}. Because it
    // edits raw text, it can repeat a key that a JSON object would merge.
    return object.substr(0, object.size() - 1) + "," + member + "}";
}

// `object` with the value of `key` replaced by raw JSON text.
std::string with_raw_value(const std::string &object, const std::string &key, const std::string &raw)
{
    // The placeholder goes through the normal writer, so the text around it stays valid JSON. The
    // quoted placeholder, 9 characters with its quotes, is then swapped for the raw text, which
    // need not be valid. A key that did not exist ends up as the last member.
    ordered_json j = ordered_json::parse(object);
    j[key] = "@@raw@@";
    std::string text = j.dump();
    return text.replace(text.find("\"@@raw@@\""), 9, raw);
}

std::string escaped(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s)
        out += std::string("\\u00") + digits[(c >> 4) & 0xF] + digits[c & 0xF];
    return out + "\"";
}

// The unsigned char cast keeps std::toupper defined for every byte value; hex letters a to f
// become A to F.
std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Does the library read `state`? Both readers of a state must agree.
bool loads(const std::string &state, const std::string &peer_key)
{
    const bool stepped = !is_error(take(cv_ratchet_dh_step(state.c_str(), peer_key.c_str(), 0)));
    const bool encrypted = !is_error(take(cv_ratchet_encrypt(state.c_str(), "x", "")));
    EXPECT_EQ(stepped, encrypted) << state.substr(0, 80);
    return stepped;
}

struct StateText : ::testing::Test {
    std::string state;   // Bob's, with both chains and one skipped key
    std::string message; // a message Bob's state decrypts
    std::string key;     // a peer key for cv_ratchet_dh_step

    // Alice encrypts two messages but Bob decrypts only the second, so the first one's key is
    // stored as skipped. Decrypting message therefore shows whether the skipped entry was read
    // back intact. key is the second message's header key.
    void SetUp() override
    {
        Session s = start();
        auto [a1, m0] = encrypt(s.alice, "zero");
        auto [a2, m1] = encrypt(a1, "one");
        const ordered_json r = take_json(cv_ratchet_decrypt(s.bob.c_str(), m1.c_str()));
        state = r["state"].dump();
        message = m0; // skipped, so its key is in the state
        key = ordered_json::parse(m1)["header_key"];
        ASSERT_EQ(ordered_json::parse(state)["skipped"].size(), 1u);
        ASSERT_EQ(decrypt(state, message), "zero");
    }
};

// Unknown members' values: accepted exactly when they are JSON.
const std::vector<std::pair<const char *, std::string>> unknown_values = {
    {"nested arrays and objects", R"([{"a":[1,-2.5e3,0,true,false,null]},{},[],"x"])"},
    {"deep nesting", std::string(5000, '[') + std::string(5000, ']')},
    {"escapes and surrogate pairs", R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")"},
    {"UTF-8 text", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\""},
    {"tiny number", "1e-400"},
    {"large integer", "123456789012345678901234567890"},
    {"duplicate unknown keys", R"({"a":1,"a":2})"},
    {"bad escape", R"("\x")"},
    {"lone high surrogate", R"("\ud800")"},
    {"lone low surrogate", R"("\udc00")"},
    {"high surrogate and no low one", R"("\ud800\u0041")"},
    {"short unicode escape", R"("\u12")"},
    {"overlong UTF-8", "\"\xC0\x80\""},
    {"UTF-8 surrogate", "\"\xED\xA0\x80\""},
    {"byte above F4", "\"\xF5\x80\x80\x80\""},
    {"truncated UTF-8", "\"\xE2\x82\""},
    {"lone continuation byte", "\"\x80\""},
    {"raw control character", "\"a\x01\""},
    {"raw tab", "\"a\tb\""},
    {"number too large for a double", "1e400"},
    {"integer too large for a double", std::string(400, '9')},
    {"leading zero", "01"},
    {"bare dot", "1."},
    {"no integer part", ".5"},
    {"plus sign", "+1"},
    {"lone minus", "-"},
    {"exponent without digits", "1e"},
    {"NaN", "NaN"},
    {"Infinity", "-Infinity"},
    {"short literal", "tru"},
    {"single quotes", "'x'"},
    {"trailing comma in array", "[1,]"},
    {"trailing comma in object", R"({"a":1,})"},
    {"missing comma", "[1 2]"},
    {"missing colon", R"({"a" 1})"},
    {"number as key", "{1:2}"},
    {"comment", "/* c */ 1"},
    {"unclosed array", "[[1]"},
    {"mismatched brackets", "[1}"},
};

} // namespace

TEST_F(StateText, UnknownMembersAreSkippedWithTheSameSyntaxRules)
{
    // The unmodified state must load before any variant is judged.
    ASSERT_TRUE(loads(state, key));
    for (const auto &[what, value] : unknown_values) {
        // Each value becomes a last member "zz", and nlohmann's accept on the whole text gives the
        // expected answer. The list therefore mixes values that must load with values that must be
        // refused.
        const std::string text = with_member(state, "\"zz\":" + value);
        EXPECT_EQ(loads(text, key), ordered_json::accept(text)) << what;
    }
}

TEST_F(StateText, OtherWritersSpellingsAreRead)
{
    // rk and the ns counter, as decimal text, are read so that the cases can respell them.
    const ordered_json j = ordered_json::parse(state);
    const std::string rk = j["rk"], ns = std::to_string(j["ns"].get<unsigned>());
    // nlohmann::json keeps object keys sorted, so dumping it changes the member order.
    nlohmann::json sorted = nlohmann::json::parse(state);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"byte order mark", "\xEF\xBB\xBF" + state},
        {"keys sorted, indented", sorted.dump(2)},
        {"white space everywhere", " \n\t{\r\n" + state.substr(1) + " \n"},
        {"upper-case hex", with_raw_value(state, "rk", "\"" + upper(rk) + "\"")},
        {"hex written as escapes", with_raw_value(state, "rk", escaped(rk))},
        {"counter as a float", with_raw_value(state, "ns", ns + ".0")},
        {"counter with an exponent", with_raw_value(state, "ns", ns + "e0")},
    };
    // Each spelling must load and must also still decrypt the skipped message, which shows its
    // skipped key was read correctly.
    for (const auto &[what, text] : cases) {
        EXPECT_TRUE(loads(text, key)) << what;
        EXPECT_EQ(decrypt(text, message), "zero") << what;
    }
}

TEST_F(StateText, WrongShapesAndRepeatsAreRefused)
{
    // Repeating the first skipped entry 2001 times builds a list one entry longer than 2000.
    const std::string entry = ordered_json::parse(state)["skipped"][0].dump();
    std::string many = "[";
    for (int i = 0; i < 2001; ++i)
        many += (i ? "," : "") + entry;
    many += "]";
    // Every case must be refused. state.substr(1) drops the opening brace so that "v" appears
    // twice, with_member repeats rk, and a second n goes into the skipped entry. As counters, -0,
    // 4294967296 (2^32), 1.5 and a string are refused. The escaped key is a non-hex character
    // followed by 63 zeros, so it still has 64 digits.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"repeated version", "{\"v\":1," + state.substr(1)},
        {"repeated key", with_member(state, "\"rk\":" + ordered_json::parse(state)["rk"].dump())},
        {"repeated member of a skipped key", with_raw_value(state, "skipped", "[" + with_member(entry, "\"n\":0") + "]")},
        {"version as a float", with_raw_value(state, "v", "1.0")},
        {"version as text", with_raw_value(state, "v", "\"1\"")},
        {"version 2", with_raw_value(state, "v", "2")},
        {"negative zero counter", with_raw_value(state, "ns", "-0")},
        {"counter above 32 bits", with_raw_value(state, "ns", "4294967296")},
        {"fractional counter", with_raw_value(state, "ns", "1.5")},
        {"counter as text", with_raw_value(state, "ns", "\"1\"")},
        {"key as a number", with_raw_value(state, "rk", "1")},
        {"key of the wrong length", with_raw_value(state, "rk", "\"00\"")},
        {"key with an escaped non-hex character", with_raw_value(state, "rk", "\"\\u0067" + std::string(63, '0') + "\"")},
        {"2001 skipped keys", with_raw_value(state, "skipped", many)},
        {"skipped entry not an object", with_raw_value(state, "skipped", "[1]")},
        {"skipped entry without its key", with_raw_value(state, "skipped", R"([{"dh":"00","n":0}])")},
        {"text after the object", state + " x"},
        {"second object", state + "{}"},
        {"an array of the state", "[" + state + "]"},
    };
    for (const auto &[what, text] : cases)
        EXPECT_FALSE(loads(text, key)) << what;
}

TEST_F(StateText, MessagesFollowTheSameRules)
{
    // n is the skipped message's counter, used here to write it as a float or to repeat it.
    const std::string n = std::to_string(ordered_json::parse(message)["n"].get<unsigned>());
    // Each case pairs a message text with whether it should still decrypt. An ad of null or empty
    // text, an unknown nested member and a float counter are read. A second n, a numeric ad, an
    // invalid unknown value and trailing text are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {with_member(message, "\"ad\":null"), true},
        {with_member(message, "\"ad\":\"\""), true},
        {with_member(message, R"("zz":{"a":[{}]})"), true},
        {with_raw_value(message, "n", n + ".0"), true},
        {with_member(message, "\"n\":" + n), false},
        {with_member(message, "\"ad\":1"), false},
        {with_member(message, "\"zz\":[1,]"), false},
        {message + "]", false},
    };
    for (const auto &[text, ok] : cases)
        EXPECT_EQ(decrypt(state, text) == "zero", ok) << text;
}

// Random damage to an unknown member's value: the library and nlohmann's parser agree on validity.
TEST_F(StateText, DamagedUnknownValuesAgreeWithTheReferenceParser)
{
    // This is a valid value with escapes, a surrogate pair, numbers, literals, raw UTF-8 and
    // nesting, so random edits can break many different syntax rules.
    const std::string value = R"([{"a":"x\u00e9\ud83d\ude00\n","b":[1,-2.5e3,0,true,false,null]},"é",{}])";
    // The edit characters include JSON punctuation, escape letters, digits, white space, a control
    // byte and bytes at or above 0x80.
    const std::string alphabet = "{}[]\",:\\/ueE.+-0123456789abcdfnrtl \t\x01\x80\xC3\xED\xF0\xFF";
    const ordered_json original = ordered_json::parse(state);
    std::mt19937 rng(7);
    int checked = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string v = value;
        // Each try makes two random edits, each one a replacement, an insertion or a deletion at a
        // random position.
        for (int k = 0; k < 2; ++k) {
            const std::size_t at = rng() % v.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
            case 0:
                v[at] = c;
                break;
            case 1:
                v.insert(at, 1, c);
                break;
            default:
                v.erase(at, 1);
            }
        }
        const std::string text = with_member(state, "\"zz\":" + v);
        // The reference parse, run without exceptions, decides the expected answer.
        const ordered_json parsed = ordered_json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            ordered_json rest = parsed;
            rest.erase("zz");
            // A successful parse that differs from the original once zz is removed means the edits
            // moved text into or out of the state's own members. Such tries are not compared.
            if (rest != original)
                continue; // the damage reached the state's own members
        }
        EXPECT_EQ(loads(text, key), !parsed.is_discarded()) << v;
        ++checked;
    }
    // More than 2500 of the 3000 tries must actually be compared.
    EXPECT_GT(checked, 2500);
}

// The plaintext member of a decryption result: texts that need no escape go in as they are, the others
// exactly as nlohmann's serializer writes them (escapes, and U+FFFD for bytes that are not UTF-8).
TEST(PlaintextText, WrittenAsTheReferenceSerializerWritesIt)
{
    // The texts mix ones that need no escape, JSON escapes, control bytes and byte sequences that
    // are not valid UTF-8.
    const std::vector<std::string> texts = {
        "plain text",
        "",
        "quote \" and backslash \\",
        "tab\t newline\n cr\r",
        "control \x01 \x1f and \x7f",
        "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "cut \xC3",
        "cut \xE2\x82",
        "cut \xF0\x9F\x98",
        "bad \xC3( sequence",
        "surrogate \xED\xA0\x80",
        "overlong \xC0\x80",
        "stray \x80 and \xFF",
        "\xF4\x90\x80\x80 above U+10FFFF",
    };
    // One session carries all the texts, and both states advance after every message.
    Session s = start();
    for (const std::string &text : texts) {
        const ordered_json enc = take_json(cv_ratchet_encrypt(s.alice.c_str(), text.c_str(), ""));
        s.alice = enc["state"].dump();
        const std::string result = take(cv_ratchet_decrypt(s.bob.c_str(), enc["message"].dump().c_str()));
        ASSERT_FALSE(is_error(result)) << result;
        s.bob = ordered_json::parse(result)["state"].dump();
        // ensure_ascii false keeps valid UTF-8 as it is, and the replace handler writes U+FFFD for
        // bytes that are not UTF-8.
        const std::string expected =
            ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        const std::string prefix = ",\"plaintext\":";
        // rfind finds the last ",\"plaintext\":". Comparing the rest with expected plus "}"
        // requires plaintext to be the final member, written exactly as expected.
        const std::size_t at = result.rfind(prefix);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(result.substr(at + prefix.size()), expected + "}") << text;
    }
}

// The legacy envelope: format, round trip and tamper detection.
#include "cv_call.hpp"

using namespace cvtest;

namespace {
// Each test builds its own pair of key pairs. The shared secret comes from a's secret key with b's
// public key, and a's public key is named as the sender, so seal and open always use the same
// secret.
struct EnvelopeFixture : ::testing::Test {
    std::string secret, sender_pk;
    void SetUp() override
    {
        const ordered_json a = take_json(cv_generate_keypair());
        const ordered_json b = take_json(cv_generate_keypair());
        const std::string a_sk = a["secret_key"], b_pk = b["public_key"];
        secret = take(cv_shared_secret(a_sk.c_str(), b_pk.c_str()));
        sender_pk = a["public_key"];
    }
    ordered_json seal(const char *text)
    {
        return take_json(cv_encrypt(secret.c_str(), sender_pk.c_str(), text));
    }
    // The envelope is serialised with dump, so any edit made to the JSON object reaches cv_decrypt
    // as text. The result is either the plaintext or an "ERROR:" string.
    std::string open(const ordered_json &env) { return take(cv_decrypt(secret.c_str(), env.dump().c_str())); }
};

// Sets the hex digit at `at` to '1' if it was '0', and to '0' otherwise. The text stays valid hex
// while the value it encodes changes.
std::string flip_hex(std::string s, std::size_t at)
{
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
}
} // namespace

TEST_F(EnvelopeFixture, FormatAndRoundTrip)
{
    const ordered_json env = seal("hé, 🙂");
    EXPECT_EQ(keys_of(env),
              (std::vector<std::string>{"id", "sender_pk", "nonce", "ciphertext", "timestamp"}));
    EXPECT_TRUE(is_lower_hex(env["id"], 32));
    EXPECT_EQ(env["sender_pk"], sender_pk);
    EXPECT_TRUE(is_lower_hex(env["nonce"], 48));
    EXPECT_TRUE(env["timestamp"].is_number_integer());
    EXPECT_GT(env["timestamp"].get<long long>(), 1'600'000'000'000LL);
    EXPECT_EQ(open(env), "hé, 🙂");
    EXPECT_EQ(open(seal("")), "");

    // Sealing the same text a second time must give a different id and nonce, so neither is reused
    // between calls.
    const ordered_json again = seal("hé, 🙂");
    EXPECT_NE(again["id"], env["id"]);
    EXPECT_NE(again["nonce"], env["nonce"]);
}

TEST_F(EnvelopeFixture, TamperingWithAnAuthenticatedMemberFails)
{
    const ordered_json env = seal("attack at dawn");
    const std::string ct = env["ciphertext"];
    std::vector<std::pair<const char *, ordered_json>> tampered;
    for (const char *key : {"id", "sender_pk", "nonce"}) {
        ordered_json t = env;
        t[key] = flip_hex(env[key], 0);
        tampered.emplace_back(key, t);
    }
    // Steps one byte (two hex digits) at a time and changes the second digit of each byte. This
    // gives one tampered envelope per ciphertext byte.
    for (std::size_t i = 0; i < ct.size(); i += 2) {
        ordered_json t = env;
        t["ciphertext"] = flip_hex(ct, i + 1);
        tampered.emplace_back("ciphertext byte", t);
    }
    ordered_json shorter = env;
    // Removes the last byte (two hex digits) while keeping the text valid hex.
    shorter["ciphertext"] = ct.substr(0, ct.size() - 2);
    tampered.emplace_back("ciphertext length", shorter);

    for (const auto &[what, t] : tampered)
        EXPECT_TRUE(is_error(open(t))) << what;

    // The timestamp is informative: the receiver rebuilds it from the relay frame.
    ordered_json later = env;
    // Setting the timestamp to an arbitrary value, or deleting it, must leave decryption
    // unchanged.
    later["timestamp"] = 1;
    EXPECT_EQ(open(later), "attack at dawn");
    later.erase("timestamp");
    EXPECT_EQ(open(later), "attack at dawn");

    // A secret key from an unrelated key pair must be refused, not decrypt to some other text.
    const std::string wrong = take_json(cv_generate_keypair())["secret_key"];
    EXPECT_TRUE(is_error(take(cv_decrypt(wrong.c_str(), env.dump().c_str()))));
}

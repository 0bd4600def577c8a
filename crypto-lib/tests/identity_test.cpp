// Identities, key pairs, signatures, the recovery phrase and pre-key bundles.
#include "cv_call.hpp"

#include <sodium.h>

using namespace cvtest;

namespace {
// sodium_bin2hex writes a terminating NUL, so the buffer has one extra character, which resize
// then removes. For example, 32 bytes use a 65-character buffer and return 64 characters.
std::string hex_of(const unsigned char *b, std::size_t n)
{
    std::string s(n * 2 + 1, '\0');
    sodium_bin2hex(s.data(), s.size(), b, n);
    s.resize(n * 2);
    return s;
}

std::string words_json(const ordered_json &words)
{
    return ordered_json{{"words", words}}.dump();
}

// Wraps the words as {"words": [...]} and requires a JSON result. recover_error below passes an
// empty password and returns the raw text, so error messages can be inspected.
ordered_json recover(const ordered_json &words, const char *password)
{
    return take_json(cv_recover_from_mnemonic(words_json(words).c_str(), password));
}

std::string recover_error(const ordered_json &words)
{
    return take(cv_recover_from_mnemonic(words_json(words).c_str(), ""));
}
} // namespace

TEST(Identity, FreshIdentityHasBoundKeysInTheFixedEncoding)
{
    // sodium_init must succeed before the libsodium conversion calls below.
    ASSERT_GE(sodium_init(), 0);
    const ordered_json id = take_json(cv_generate_identity());
    EXPECT_EQ(keys_of(id), (std::vector<std::string>{"x25519_public", "x25519_secret", "ed25519_public",
                                                     "ed25519_secret"}));
    // Each of the four members must be 64 lower-case hex digits, which is 32 bytes.
    for (const auto &[k, v] : id.items())
        EXPECT_TRUE(is_lower_hex(v, 64)) << k;

    // The relay checks that the X25519 identity key is the Montgomery form of the Ed25519 key.
    unsigned char ed_pk[32], x_pk[32];
    const std::string ed_hex = id["ed25519_public"];
    ASSERT_EQ(sodium_hex2bin(ed_pk, 32, ed_hex.c_str(), 64, nullptr, nullptr, nullptr), 0);
    // Converting the Ed25519 public key to its Curve25519 form must give exactly the reported
    // x25519_public.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(x_pk, ed_pk), 0);
    EXPECT_EQ(hex_of(x_pk, 32), id["x25519_public"]);

    const std::string x_sk = id["x25519_secret"], ed_sk = id["ed25519_secret"];
    // Deriving public keys from the two secrets must reproduce the identity's public keys, with
    // x25519_public listed first.
    const ordered_json pub = take_json(cv_derive_public_keys(x_sk.c_str(), ed_sk.c_str()));
    EXPECT_EQ(keys_of(pub), (std::vector<std::string>{"x25519_public", "ed25519_public"}));
    EXPECT_EQ(pub["x25519_public"], id["x25519_public"]);
    EXPECT_EQ(pub["ed25519_public"], id["ed25519_public"]);

    // A second identity must have a different secret, so identities are not fixed.
    EXPECT_NE(take_json(cv_generate_identity())["ed25519_secret"], id["ed25519_secret"]);
}

TEST(Identity, KeypairAgreesWithItsPeer)
{
    const ordered_json a = take_json(cv_generate_keypair());
    const ordered_json b = take_json(cv_generate_keypair());
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"public_key", "secret_key"}));
    EXPECT_TRUE(is_lower_hex(a["public_key"], 64));
    EXPECT_TRUE(is_lower_hex(a["secret_key"], 64));
    const std::string a_sk = a["secret_key"], a_pk = a["public_key"], b_sk = b["secret_key"],
                      b_pk = b["public_key"];
    // The agreement is symmetric: a's secret with b's public key equals b's secret with a's public
    // key.
    const std::string ab = take(cv_shared_secret(a_sk.c_str(), b_pk.c_str()));
    EXPECT_TRUE(is_lower_hex(ab, 64));
    EXPECT_EQ(ab, take(cv_shared_secret(b_sk.c_str(), a_pk.c_str())));
}

TEST(Identity, HexInputAcceptsUpperCase)
{
    // Upper-case hex input is accepted, and the result is expected in lower case.
    const std::string sk = "77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A";
    const std::string pk = "DE9EDB7D7B7DC1B4D35B61C2ECE435373F8343C85B78674DADFC7E146F882B4F";
    EXPECT_EQ(take(cv_shared_secret(sk.c_str(), pk.c_str())),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Identity, VerifyAnswersFalseForMalformedSignaturesAndErrorsForMissingArguments)
{
    const ordered_json id = take_json(cv_generate_identity());
    const std::string sk = id["ed25519_secret"], pk = id["ed25519_public"];
    const std::string sig = take(cv_sign("hello", sk.c_str()));
    EXPECT_EQ(take(cv_verify("hello", sig.c_str(), pk.c_str())), "true");
    std::string flipped = sig;
    // Changes one hex digit of the signature, keeping its length and hex form.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // A changed digit, one byte short (126 characters), one byte extra, non-hex text and empty
    // text all give "false". In contrast, a NULL argument or a too-short key ("abcd") gives an
    // error.
    for (const std::string &bad :
         {flipped, sig.substr(0, 126), sig + "00", std::string(128, 'z'), std::string()})
        EXPECT_EQ(take(cv_verify("hello", bad.c_str(), pk.c_str())), "false") << bad;
    EXPECT_TRUE(is_error(take(cv_verify(nullptr, sig.c_str(), pk.c_str()))));
    EXPECT_TRUE(is_error(take(cv_verify("hello", nullptr, pk.c_str()))));
    EXPECT_TRUE(is_error(take(cv_verify("hello", sig.c_str(), nullptr))));
    EXPECT_TRUE(is_error(take(cv_verify("hello", sig.c_str(), "abcd"))));
}

TEST(RecoveryPhrase, EmptyPasswordRestoresExactlyTheSameSecrets)
{
    const ordered_json id = take_json(cv_generate_identity());
    const std::string x = id["x25519_secret"], ed = id["ed25519_secret"];
    const ordered_json words = take_json(cv_derive_mnemonic(x.c_str(), ed.c_str()))["words"];
    // The phrase for a generated identity has 12 words.
    ASSERT_EQ(words.size(), 12u);

    const ordered_json back = recover(words, "");
    // Recovery returns only the two secret keys, with x25519_secret first.
    EXPECT_EQ(keys_of(back), (std::vector<std::string>{"x25519_secret", "ed25519_secret"}));
    EXPECT_EQ(back["x25519_secret"], x);
    EXPECT_EQ(back["ed25519_secret"], ed);

    // Words are trimmed and lower-cased before lookup.
    ordered_json sloppy = words;
    // Each word is upper-cased and padded with two spaces and a tab. Recovery must still give the
    // same Ed25519 secret.
    for (auto &w : sloppy) {
        std::string s = w;
        for (char &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        w = "  " + s + "\t";
    }
    EXPECT_EQ(recover(sloppy, "")["ed25519_secret"], ed);
}

TEST(RecoveryPhrase, PasswordGivesAnotherDeterministicIdentity)
{
    // A fixed phrase that recovery accepts, so results for a given password can be compared across
    // calls.
    const ordered_json words = ordered_json::parse(
        R"(["legal","winner","thank","year","wave","sausage","worth","useful","legal","winner","thank","yellow"])");
    const ordered_json plain = recover(words, "");
    const ordered_json with_pw = recover(words, "correct horse");
    EXPECT_NE(with_pw["ed25519_secret"], plain["ed25519_secret"]);
    EXPECT_NE(with_pw["x25519_secret"], plain["x25519_secret"]);
    // The same password gives the same identity again, while a password differing by one character
    // gives a different secret.
    EXPECT_EQ(recover(words, "correct horse"), with_pw);
    EXPECT_NE(recover(words, "correct horse!")["ed25519_secret"], with_pw["ed25519_secret"]);

    // The result is a complete identity of its own: it has a phrase too.
    const std::string x = with_pw["x25519_secret"], ed = with_pw["ed25519_secret"];
    // The identity derived with a password has its own phrase, and that phrase recovers it with an
    // empty password.
    const ordered_json own = take_json(cv_derive_mnemonic(x.c_str(), ed.c_str()))["words"];
    EXPECT_EQ(recover(own, ""), with_pw);
}

TEST(RecoveryPhrase, BadPhrasesSayWhatIsWrong)
{
    const ordered_json good = ordered_json::parse(
        R"(["legal","winner","thank","year","wave","sausage","worth","useful","legal","winner","thank","yellow"])");
    ordered_json eleven = good;
    // Dropping the last word leaves 11 words.
    eleven.erase(eleven.end() - 1);
    ordered_json thirteen = good;
    thirteen.push_back("legal");
    ordered_json unknown = good;
    unknown[4] = "wavez";
    ordered_json checksum = good;
    // The last word is replaced by another word from the list, so only the checksum can reject it.
    checksum[11] = "year";
    ordered_json not_text = good;
    // A number in place of the third word tests the type check.
    not_text[2] = 7;

    struct Case {
        const ordered_json &words;
        const char *message;
    };
    // Word positions in messages count from 1: index 4 is reported as "word 5" and index 2 as
    // "word 3".
    const Case cases[] = {
        {eleven, "12 words, got 11"}, {thirteen, "12 words, got 13"},        {unknown, "word 5 is not in"},
        {checksum, "checksum"},       {not_text, "word 3 must be a string"},
    };
    for (const Case &c : cases) {
        const std::string r = recover_error(c.words);
        EXPECT_TRUE(is_error(r)) << r;
        EXPECT_NE(r.find(c.message), std::string::npos) << r;
        // Every case, including the unknown word, must keep the word text out of the error.
        EXPECT_EQ(r.find("wavez"), std::string::npos) << "an error must not echo the words";
    }
    // A "words" member that is a string instead of an array gives an error, and so does a NULL
    // password.
    EXPECT_TRUE(is_error(take(cv_recover_from_mnemonic(R"({"words":"legal"})", ""))));
    EXPECT_TRUE(is_error(take(cv_recover_from_mnemonic(words_json(good).c_str(), nullptr))));
}

TEST(RecoveryPhrase, KeysNotMadeFromARecoverySeedHaveNoPhrase)
{
    const ordered_json kp = take_json(cv_generate_keypair());
    const ordered_json id = take_json(cv_generate_identity());
    const ordered_json other = take_json(cv_generate_identity());
    const std::string kp_sk = kp["secret_key"], id_x = id["x25519_secret"], id_ed = id["ed25519_secret"],
                      other_x = other["x25519_secret"];
    // A random Ed25519 seed carries no valid tag.
    EXPECT_TRUE(is_error(take(cv_derive_mnemonic(kp_sk.c_str(), kp_sk.c_str()))));
    // A valid seed with an X25519 secret that is not derived from it.
    EXPECT_TRUE(is_error(take(cv_derive_mnemonic(kp_sk.c_str(), id_ed.c_str()))));
    // The X25519 secret of another identity paired with this identity's Ed25519 secret must fail.
    // The two secrets must come from one seed.
    EXPECT_TRUE(is_error(take(cv_derive_mnemonic(other_x.c_str(), id_ed.c_str()))));
    std::string tampered = id_ed;
    // Changing the last hex digit of a valid Ed25519 secret must also be rejected.
    tampered[63] = tampered[63] == '0' ? '1' : '0';
    EXPECT_TRUE(is_error(take(cv_derive_mnemonic(id_x.c_str(), tampered.c_str()))));
}

TEST(PreKeyBundle, SignedPreKeyIsSignedAsHexTextAndCountIsBounded)
{
    const ordered_json id = take_json(cv_generate_identity());
    const std::string x_pk = id["x25519_public"], ed_sk = id["ed25519_secret"];
    // Requests three one-time pre-keys, signed with the identity's Ed25519 secret.
    const ordered_json bundle = take_json(cv_generate_prekey_bundle(x_pk.c_str(), ed_sk.c_str(), 3));
    EXPECT_EQ(keys_of(bundle),
              (std::vector<std::string>{"identity_key", "x25519_identity_key", "signed_pre_key",
                                        "signed_pre_key_sig", "one_time_pre_keys"}));
    EXPECT_EQ(bundle["identity_key"], id["ed25519_public"]);
    EXPECT_EQ(bundle["x25519_identity_key"], x_pk);
    const std::string spk = bundle["signed_pre_key"]["public_key"], sig = bundle["signed_pre_key_sig"],
                      ed_pk = id["ed25519_public"];
    // The message verified is the signed pre-key's public key as hex text, not its 32 raw bytes.
    EXPECT_EQ(take(cv_verify(spk.c_str(), sig.c_str(), ed_pk.c_str())), "true");
    ASSERT_EQ(bundle["one_time_pre_keys"].size(), 3u);
    for (const auto &k : bundle["one_time_pre_keys"]) {
        const std::string sk = k["secret_key"], pk = k["public_key"];
        // The one-time secret goes in as the X25519 argument to check that its public key matches.
        // The Ed25519 secret only fills the second argument.
        const ordered_json kp = take_json(cv_derive_public_keys(sk.c_str(), ed_sk.c_str()));
        EXPECT_EQ(kp["x25519_public"], pk);
    }
    // A count of 0 gives an empty list, not an error.
    EXPECT_EQ(
        take_json(cv_generate_prekey_bundle(x_pk.c_str(), ed_sk.c_str(), 0))["one_time_pre_keys"].size(), 0u);
    // A count of 101 must be refused.
    EXPECT_TRUE(is_error(take(cv_generate_prekey_bundle(x_pk.c_str(), ed_sk.c_str(), 101))));
}

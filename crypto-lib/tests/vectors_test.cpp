// Published test vectors through the C interface: RFC 7748 (X25519), RFC 8032 (Ed25519), BIP39.
#include "cv_call.hpp"

#include <sstream>

using namespace cvtest;

namespace {
const std::string zero64(64, '0');
}

// Each case holds a scalar, a u-coordinate and the expected output, each as 64 hex digits.
// cv_shared_secret must return that output text exactly.
TEST(Rfc7748, ScalarMultiplicationVectors)
{
    struct Case {
        const char *scalar, *u, *out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(cv_shared_secret(c.scalar, c.u)), c.out);
}

TEST(Rfc7748, DiffieHellmanBetweenAliceAndBob)
{
    const char *alice_sk = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const char *alice_pk = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const char *bob_sk = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
    const char *bob_pk = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const char *shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // cv_derive_public_keys takes an X25519 secret and an Ed25519 seed. This seed only fills the
    // second argument, and only x25519_public is checked.
    const char *ed_seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

    EXPECT_EQ(take_json(cv_derive_public_keys(alice_sk, ed_seed))["x25519_public"], alice_pk);
    EXPECT_EQ(take_json(cv_derive_public_keys(bob_sk, ed_seed))["x25519_public"], bob_pk);
    // Both directions must yield the same shared value.
    EXPECT_EQ(take(cv_shared_secret(alice_sk, bob_pk)), shared);
    EXPECT_EQ(take(cv_shared_secret(bob_sk, alice_pk)), shared);
}

TEST(Rfc7748, SmallOrderPeerKeysAreRefused)
{
    const char *sk = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const char *small_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    // Each listed peer key must give an error; the result is printed when it does not.
    for (const char *pk : small_order) {
        const std::string r = take(cv_shared_secret(sk, pk));
        EXPECT_TRUE(is_error(r)) << pk << " -> " << r;
    }
}

TEST(Rfc8032, Ed25519Vectors)
{
    struct Case {
        const char *seed, *pub, *message, *sig;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "r",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "\xaf\x82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
         "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    // This fixed X25519 secret only fills the first argument of cv_derive_public_keys; only
    // ed25519_public is checked.
    const char *x_sk = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pub);
        EXPECT_EQ(take_json(cv_derive_public_keys(x_sk, c.seed))["ed25519_public"], c.pub);
        // The signature must match exactly, which relies on Ed25519 signing being deterministic.
        EXPECT_EQ(take(cv_sign(c.message, c.seed)), c.sig);
        // cv_verify answers with the text "true" or "false". The same signature over another
        // message must give "false".
        EXPECT_EQ(take(cv_verify(c.message, c.sig, c.pub)), "true");
        EXPECT_EQ(take(cv_verify("other text", c.sig, c.pub)), "false");
    }
}

TEST(Bip39, OfficialEnglishVectorsFor128BitEntropy)
{
    struct Case {
        const char *entropy, *phrase;
    };
    const Case cases[] = {
        {"00000000000000000000000000000000",
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {"80808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
        {"9e885d952ad362caeb4efe34a8e91bd2",
         "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
        {"c0ba5a8e914111210f2bd131f3d5e08d",
         "scheme spot photo card baby mountain device kick cradle pact join borrow"},
        {"77c2b00716cec7213839159e404db50d",
         "jelly better achieve collect unaware mountain thought cargo oxygen act hood bridge"},
        {"0460ef47585604c5660618db2e6a7e7f",
         "afford alter spike radar gate glance object seek swamp infant panel yellow"},
        {"eaebabb2383351fd31d703840b32e9e2",
         "turtle front uncle idea crush write shrug there lottery flower risk shell"},
        {"18ab19a9f54a9274f03e5209a2ac8a91",
         "board flee heavy tunnel powder denial science ski answer betray cargo cat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phrase);
        ordered_json words = ordered_json::array();
        // The phrase is split on white space into a JSON array, passed to cv_recover_from_mnemonic
        // under "words".
        std::istringstream in(c.phrase);
        for (std::string w; in >> w;)
            words.push_back(w);

        // The phrase names the recovery seed: the first half of the Ed25519 seed.
        const ordered_json secrets =
            take_json(cv_recover_from_mnemonic(ordered_json{{"words", words}}.dump().c_str(), ""));
        const std::string ed = secrets["ed25519_secret"];
        // 128 bits of entropy are 32 hex digits, so the first 32 digits of the Ed25519 secret must
        // equal them.
        EXPECT_EQ(ed.substr(0, 32), c.entropy);

        const std::string x = secrets["x25519_secret"];
        // Deriving the phrase again from both recovered secrets must give the same words in the
        // same order.
        EXPECT_EQ(take_json(cv_derive_mnemonic(x.c_str(), ed.c_str()))["words"], words);
    }
}

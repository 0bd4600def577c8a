// How the facade treats the library's answers: errors, shapes, null arguments.
#include "crypto/CryptoFFI.h"

#include <gtest/gtest.h>

#include <QLibrary>

using namespace corvane;

namespace {

// One facade over the stub library at STUB_CRYPTO_PATH, whose answers vary with their inputs as
// the tests below show.
const CryptoFFI &stub()
{
    static CryptoFFI ffi(QStringList{QStringLiteral(STUB_CRYPTO_PATH)});
    return ffi;
}

// Returns the message of the CryptoError the call throws, or "<no error>" when it returns; any
// other exception propagates and fails the test.
template <typename Call>
QString errorOf(Call call)
{
    try {
        call();
    } catch (const CryptoError &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(CryptoFacadeStub, LoadsAndBindsAllExports)
{
    EXPECT_TRUE(stub().isAvailable());
    // A library missing one export leaves the whole facade unavailable.
    CryptoFFI incomplete(QStringList{QStringLiteral(STUB_CRYPTO_INCOMPLETE_PATH)});
    EXPECT_FALSE(incomplete.isAvailable());
}

TEST(CryptoFacadeStub, ErrorResultsRaiseWithTheLibraryMessage)
{
    // The library's error text must come through unchanged as the exception message.
    EXPECT_EQ(errorOf([] { stub().sign("text", "key"); }), "bad key");
    // An error from key generation or encryption is an error too, never a result.
    EXPECT_EQ(errorOf([] { stub().generateKeypair(); }), "entropy unavailable");
    EXPECT_EQ(errorOf([] { stub().encrypt("s", "pk", "hello"); }), "bad secret");
}

TEST(CryptoFacadeStub, ResultsOfTheWrongShapeRaise)
{
    // Identity lacking two keys, a non-text member, an unknown verification
    // answer, malformed UTF-8, a state that is not an object.
    EXPECT_NE(errorOf([] { stub().generateIdentity(); }), "<no error>");
    EXPECT_NE(errorOf([] { stub().derivePublicKeys("a", "b"); }), "<no error>");
    EXPECT_NE(errorOf([] { stub().verify("other", "sig", "pk"); }), "<no error>");
    EXPECT_NE(errorOf([] { stub().decrypt("s", "{}"); }), "<no error>");
    // Each answer text makes the stub return one malformed decryption result, and every one of
    // them must raise.
    for (const char *answer : {"shape", "trailing", "no plaintext", "plaintext object", "bad utf-8", "truncated"}) {
        EXPECT_NE(errorOf([answer] { stub().ratchetDecrypt("{}", QString::fromLatin1(answer)); }), "<no error>")
            << answer;
    }
}

TEST(CryptoFacadeStub, PlainAnswersPassThrough)
{
    EXPECT_TRUE(stub().verify("good", "sig", "pk"));
    EXPECT_FALSE(stub().verify("bad", "sig", "pk"));
    // Plain text and boolean answers are returned as they are, with no reshaping.
    EXPECT_EQ(stub().sharedSecret("a", "b"), "shared");
    EXPECT_EQ(stub().ratchetInit("s", true), "initiator");
    EXPECT_EQ(stub().ratchetInit("s", false), "responder");
    EXPECT_EQ(stub().ratchetDhStep("state", "key"), "stepped");
    EXPECT_EQ(stub().deriveMnemonic("x", "e"), (QStringList{"one", "two"}));
}

TEST(CryptoFacadeStub, OptionalArgumentsArriveAsNullOrText)
{
    // A null optional reaches the library as a null pointer, which the stub reports as "<null>".
    EXPECT_EQ(stub().x3dhInitiate("a", "b", "c", "d", std::nullopt).value("otk"), "<null>");
    EXPECT_EQ(stub().x3dhInitiate("a", "b", "c", "d", QStringLiteral("k")).value("otk"), "k");
    EXPECT_EQ(stub().x3dhRespond("a", "b", std::nullopt, "d", "e"), "without-otk");
    // An empty but present key still counts as given.
    EXPECT_EQ(stub().x3dhRespond("a", "b", QStringLiteral(""), "d", "e"), "with-otk");

    // An empty password is an empty text, not a null pointer; the words go in
    // as {"words": [...]}.
    const CryptoMap recovered = stub().recoverFromMnemonic({"abandon", "ability"}, QString());
    // The password goes in as an empty string, and the words are wrapped in a JSON object.
    EXPECT_EQ(recovered.value("password"), "");
    EXPECT_EQ(recovered.value("request"), R"({"words":["abandon","ability"]})");
}

TEST(CryptoFacadeStub, RatchetResultsComeBackAsJsonTexts)
{
    const CryptoMap encrypted = stub().ratchetEncrypt("{}", "hi");
    // The expectations require the returned JSON text byte for byte, key order included, so the
    // facade must not re-serialize it.
    EXPECT_EQ(encrypted.value("state"), R"({"b":1,"a":[2]})");
    EXPECT_EQ(encrypted.value("message"), R"({"id":"m1","header_key":"hk"})");
    const CryptoMap decrypted = stub().ratchetDecrypt("{}", "msg");
    EXPECT_EQ(decrypted.value("state"), R"({"z":0})");
    // Non-ASCII plaintext must arrive decoded from UTF-8.
    EXPECT_EQ(decrypted.value("plaintext"), QString::fromUtf8("h\xC3\xA9"));
}

// Without the native library nothing pretends: every operation refuses.
#include "crypto/CryptoFFI.h"
#include "logging/Log.h"

#include <gtest/gtest.h>

#include <functional>

using namespace corvane;

TEST(CryptoFacadeAbsent, EveryOperationFailsWithItsMessage)
{
    QStringList lines;
    // Log lines are captured only while the facade loads; the previous sink is restored before any
    // assertion.
    const LogSink previous = setLogSink([&](const QString &line) { lines << line; });
    // A path that does not exist, so nothing loads.
    const CryptoFFI ffi(QStringList{QStringLiteral("/nonexistent/libcorvane_crypto.so")});
    setLogSink(previous);

    EXPECT_FALSE(ffi.isAvailable());
    // The warning banner is logged once, when loading finds nothing.
    ASSERT_EQ(lines.size(), 5);
    // The banner's prefix is on the second of the five captured lines.
    EXPECT_TRUE(lines.at(1).startsWith("[CryptoFFI] WARNING: "));

    // Every operation paired with the exact message its CryptoUnsupported must carry; calls of one
    // family share a message.
    const std::vector<std::pair<QString, std::function<void()>>> cases = {
        {"Key generation requires FFI", [&] { ffi.generateKeypair(); }},
        {"Key generation requires FFI", [&] { ffi.generateIdentity(); }},
        {"Shared secret requires FFI", [&] { ffi.sharedSecret("a", "b"); }},
        {"Encryption requires FFI", [&] { ffi.encrypt("s", "pk", "text"); }},
        {"Decryption requires FFI", [&] { ffi.decrypt("s", "{}"); }},
        {"Signing requires FFI", [&] { ffi.sign("t", "k"); }},
        {"Verification requires FFI", [&] { ffi.verify("t", "s", "k"); }},
        {"X3DH requires FFI", [&] { ffi.x3dhInitiate("a", "b", "c", "d", std::nullopt); }},
        {"X3DH requires FFI", [&] { ffi.x3dhRespond("a", "b", std::nullopt, "d", "e"); }},
        {"Ratchet requires FFI", [&] { ffi.ratchetInit("s", true); }},
        {"Ratchet requires FFI", [&] { ffi.ratchetDhStep("s", "k"); }},
        {"Ratchet requires FFI", [&] { ffi.ratchetEncrypt("s", "p"); }},
        {"Ratchet requires FFI", [&] { ffi.ratchetDecrypt("s", "m"); }},
        {"Mnemonic derivation requires FFI", [&] { ffi.deriveMnemonic("x", "e"); }},
        {"Mnemonic recovery requires FFI", [&] { ffi.recoverFromMnemonic({"a"}, ""); }},
        {"Public key derivation requires FFI", [&] { ffi.derivePublicKeys("x", "e"); }},
    };
    // A call that returns counts as a failure; an exception of any other type escapes the loop and
    // fails the test.
    for (const auto &[message, call] : cases) {
        try {
            call();
            ADD_FAILURE() << "no error for " << message.toStdString();
        } catch (const CryptoUnsupported &e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

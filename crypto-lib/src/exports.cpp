// The C interface: argument checks, results as malloc'd strings, every failure an "ERROR:" result.
// No exception leaves this file and nothing here aborts.
#include "corvane_crypto.h"

#include "double_ratchet.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "identity.hpp"
#include "json_fields.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "keys.hpp"
#include "legacy_envelope.hpp"
#include "mnemonic.hpp"
#include "prekey_bundle.hpp"
#include "x3dh.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace cv;

namespace {

// Copies the bytes into malloc'd memory with a terminating NUL, so cv_free_string can release them
// with free; a failed allocation returns NULL.
char *to_c(std::string_view s) noexcept
{
    char *out = static_cast<char *>(std::malloc(s.size() + 1));
    if (out) {
        std::memcpy(out, s.data(), s.size());
        out[s.size()] = '\0';
    }
    return out;
}

// If building the message itself runs out of memory, a fixed text is used instead; NULL can still
// come back when malloc fails.
char *error_result(std::string_view message) noexcept
{
    try {
        return to_c(std::string("ERROR:").append(message));
    } catch (...) {
        return to_c("ERROR:out of memory");
    }
}

// The static is initialised once even under concurrent first calls; sodium_init gives 0, or 1 when
// already initialised, and -1 on failure.
bool sodium_ready() noexcept
{
    static const int status = sodium_init(); // thread-safe, runs once
    return status >= 0;
}

// Runs each export's body and makes sure libsodium is ready before any key work. A CryptoError's
// message reaches the caller after ERROR:, and any other exception becomes a fixed message, so
// nothing propagates through the C boundary.
template <class F> char *guarded(F &&body) noexcept
{
    try {
        if (!sodium_ready())
            return error_result("libsodium could not be initialised");
        const SecretString out = body();
        return to_c(out);
    } catch (const CryptoError &e) {
        return error_result(e.what());
    } catch (const std::bad_alloc &) {
        return error_result("out of memory");
    } catch (...) {
        return error_result("internal error");
    }
}

// Compact output without ASCII escaping; invalid UTF-8 is replaced instead of throwing.
SecretString dump(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A NULL argument throws with the argument's name.
const char *required(const char *arg, const char *name)
{
    if (!arg)
        throw CryptoError(std::string(name) + " is required");
    return arg;
}

// N is the byte count, so the text must hold 2N hex characters; the name labels any error.
template <std::size_t N> Secret<N> hex_arg(const char *arg, const char *name)
{
    return from_hex<N>(required(arg, name), name);
}

// NULL means not given; any text that is given must be a valid 32-byte key.
std::optional<Key32> optional_key_arg(const char *arg, const char *name)
{
    if (!arg)
        return std::nullopt;
    return from_hex<32>(arg, name);
}

} // namespace

extern "C" {

char *cv_generate_keypair(void)
{
    return guarded([] {
        const X25519KeyPair kp = generate_x25519();
        Json j = Json::object();
        j["public_key"] = to_hex(kp.public_key);
        j["secret_key"] = to_hex(kp.secret_key);
        return dump(j);
    });
}

// The seed is not returned; cv_derive_mnemonic can compute its phrase later from the two secrets.
char *cv_generate_identity(void)
{
    return guarded([] {
        RecoverySeed seed;
        randombytes_buf(seed.data(), seed.size());
        const Identity id = identity_from_recovery_seed(seed);
        Json j = Json::object();
        j["x25519_public"] = to_hex(id.x25519_public);
        j["x25519_secret"] = to_hex(id.x25519_secret);
        j["ed25519_public"] = to_hex(id.ed25519_public);
        j["ed25519_secret"] = to_hex(id.ed25519_seed);
        return dump(j);
    });
}

// The label names the operation in any error from x25519_dh.
char *cv_shared_secret(const char *own_secret_hex, const char *peer_public_hex)
{
    return guarded([&] {
        const Key32 sk = hex_arg<32>(own_secret_hex, "own secret key");
        const Key32 pk = hex_arg<32>(peer_public_hex, "peer public key");
        return to_hex(x25519_dh(sk, pk, "shared secret"));
    });
}

// The result is the envelope object from seal_envelope, serialised compactly.
char *cv_encrypt(const char *shared_secret_hex, const char *sender_pk, const char *plaintext)
{
    return guarded([&] {
        const Key32 secret = hex_arg<32>(shared_secret_hex, "shared secret");
        return dump(
            seal_envelope(secret, required(sender_pk, "sender_pk"), required(plaintext, "plaintext")));
    });
}

char *cv_decrypt(const char *shared_secret_hex, const char *envelope_json)
{
    return guarded([&] {
        const Key32 secret = hex_arg<32>(shared_secret_hex, "shared secret");
        return open_envelope(secret, parse_object(required(envelope_json, "envelope"), "envelope"));
    });
}

// text is checked before the key, so a NULL text is reported first.
char *cv_sign(const char *text, const char *ed25519_secret_hex)
{
    return guarded([&] {
        const char *message = required(text, "text");
        const Ed25519Seed seed = hex_arg<32>(ed25519_secret_hex, "Ed25519 secret key");
        return to_hex(ed25519_sign(message, seed));
    });
}

// A NULL text, a NULL signature or a bad public key is reported as an ERROR before the signature
// is decoded; only a signature that fails to decode answers false.
char *cv_verify(const char *text, const char *signature_hex, const char *ed25519_public_hex)
{
    return guarded([&] {
        const char *message = required(text, "text");
        const char *sig_text = required(signature_hex, "signature");
        const Key32 pk = hex_arg<32>(ed25519_public_hex, "Ed25519 public key");
        Secret<64> sig;
        try {
            sig = from_hex<64>(sig_text, "signature");
        } catch (const CryptoError &) {
            return SecretString("false"); // a malformed signature is simply not a valid one
        }
        return SecretString(ed25519_verify(message, sig, pk) ? "true" : "false");
    });
}

// count goes on unchanged to make_prekey_bundle, which builds the bundle from the identity key and
// the Ed25519 seed.
char *cv_generate_prekey_bundle(const char *x25519_identity_public_hex, const char *ed25519_secret_hex,
                                size_t count)
{
    return guarded([&] {
        const Key32 x_pk = hex_arg<32>(x25519_identity_public_hex, "X25519 identity public key");
        const Ed25519Seed seed = hex_arg<32>(ed25519_secret_hex, "Ed25519 secret key");
        return dump(make_prekey_bundle(x_pk, seed, count));
    });
}

// C++ leaves the order of argument evaluation unspecified, so when several keys are bad, which one
// the ERROR names is not fixed. A NULL one-time pre-key is passed as absent.
char *cv_x3dh_initiate(const char *own_identity_secret_hex, const char *own_identity_public_hex,
                       const char *peer_identity_public_hex, const char *peer_signed_pre_key_hex,
                       const char *peer_one_time_pre_key_hex)
{
    return guarded([&] {
        const X3dhInitiation r =
            x3dh_initiate(hex_arg<32>(own_identity_secret_hex, "own identity secret key"),
                          hex_arg<32>(own_identity_public_hex, "own identity public key"),
                          hex_arg<32>(peer_identity_public_hex, "peer identity public key"),
                          hex_arg<32>(peer_signed_pre_key_hex, "peer signed pre-key"),
                          optional_key_arg(peer_one_time_pre_key_hex, "peer one-time pre-key"));
        Json j = Json::object();
        j["shared_secret"] = format_shared_secret(r.secret);
        j["ephemeral_public"] = to_hex(r.ephemeral_public);
        return dump(j);
    });
}

char *cv_x3dh_respond(const char *own_identity_secret_hex, const char *own_signed_pre_key_secret_hex,
                      const char *own_one_time_pre_key_secret_hex, const char *peer_identity_public_hex,
                      const char *peer_ephemeral_public_hex)
{
    return guarded([&] {
        return format_shared_secret(
            x3dh_respond(hex_arg<32>(own_identity_secret_hex, "own identity secret key"),
                         hex_arg<32>(own_signed_pre_key_secret_hex, "own signed pre-key secret"),
                         optional_key_arg(own_one_time_pre_key_secret_hex, "own one-time pre-key secret"),
                         hex_arg<32>(peer_identity_public_hex, "peer identity public key"),
                         hex_arg<32>(peer_ephemeral_public_hex, "peer ephemeral public key")));
    });
}

// Any other integer is refused rather than read as true.
char *cv_ratchet_init(const char *shared_secret, int32_t is_initiator)
{
    return guarded([&] {
        if (is_initiator != 0 && is_initiator != 1)
            throw CryptoError("is_initiator must be 0 or 1");
        const SharedSecret secret = parse_shared_secret(required(shared_secret, "shared secret"));
        return state_to_text(ratchet_init(secret, is_initiator == 1));
    });
}

// flags is checked last, so a bad state or key is reported first. On success the caller's own text
// comes back unchanged, not a re-serialised copy.
char *cv_ratchet_dh_step(const char *state_json, const char *peer_ratchet_public_hex, int32_t flags)
{
    // The real DH ratchet step happens in cv_ratchet_decrypt once a message under the new key has
    // authenticated; here the state and key are only checked, and the state is handed back as it came,
    // so a forged key cannot harm the session.
    return guarded([&] {
        state_from_text(required(state_json, "state"));
        hex_arg<32>(peer_ratchet_public_hex, "peer ratchet public key");
        if (flags != 0)
            throw CryptoError("flags must be 0");
        return SecretString(state_json);
    });
}

// The state is decoded into a local copy and returned re-encoded with the advanced sending chain,
// so the caller must store this result in place of the text passed in. A NULL associated_data is
// treated as none, so the message gets no ad member.
char *cv_ratchet_encrypt(const char *state_json, const char *plaintext, const char *associated_data)
{
    return guarded([&] {
        RatchetState state = state_from_text(required(state_json, "state"));
        const char *text = required(plaintext, "plaintext");
        const SecretString message = ratchet_encrypt(state, text, associated_data ? associated_data : "");
        // Starting size: a fixed part, 160 characters per skipped key, and the message text.
        JsonWriter w(1024 + 160 * state.skipped.size() + message.size());
        w.begin_object().key("state");
        write_state(w, state);
        w.key("message").value(message).end_object();
        return w.take();
    });
}

// The decrypted state and the plaintext come back together; on an ERROR the caller keeps its
// previous state text, which stays usable.
char *cv_ratchet_decrypt(const char *state_json, const char *message_json)
{
    return guarded([&] {
        RatchetState state = state_from_text(required(state_json, "state"));
        const RatchetMessage message = message_from_text(required(message_json, "message"));
        const SecretString plaintext = ratchet_decrypt(state, message);
        // A view over the plaintext's bytes, used to test whether it can be copied into the JSON
        // unescaped.
        const std::string_view text(plaintext.data(), plaintext.size());
        // Most texts go in as they are; the others are escaped (and bad UTF-8 replaced) by nlohmann.
        const bool plain = is_plain_json_text(text);
        // escaped is built only when needed, and then holds a complete quoted JSON string.
        const SecretString escaped = plain ? SecretString() : dump(Json(plaintext));
        // Sized for the state, the skipped keys and whichever form of the plaintext is written.
        JsonWriter w(1024 + 160 * state.skipped.size() + plaintext.size() + escaped.size());
        w.begin_object().key("state");
        write_state(w, state);
        w.key("plaintext");
        if (plain)
            w.plain_string(text);
        else
            w.value(escaped);
        w.end_object();
        return w.take();
    });
}

// The two secrets are mapped back to their recovery seed, which is written out as a list of words.
char *cv_derive_mnemonic(const char *x25519_secret_hex, const char *ed25519_secret_hex)
{
    return guarded([&] {
        const RecoverySeed seed = recovery_seed_of(hex_arg<32>(x25519_secret_hex, "X25519 secret key"),
                                                   hex_arg<32>(ed25519_secret_hex, "Ed25519 secret key"));
        Json words = Json::array();
        for (SecretString &w : encode_mnemonic(seed))
            words.push_back(std::move(w));
        Json j = Json::object();
        j["words"] = std::move(words);
        return dump(j);
    });
}

// Each entry must be a string, and the error counts words from 1. The decoded seed is mixed with
// the password before the identity is rebuilt, which is why another password gives another
// identity.
char *cv_recover_from_mnemonic(const char *words_json, const char *password)
{
    return guarded([&] {
        const Json j = parse_object(required(words_json, "words"), "recovery phrase");
        const char *pw = required(password, "password");
        const Json &list = field(j, "words", "recovery phrase");
        if (!list.is_array())
            throw CryptoError("recovery phrase \"words\" must be an array");
        SecretStrings words;
        words.reserve(list.size());
        for (const Json &w : list) {
            if (!w.is_string())
                throw CryptoError("word " + std::to_string(words.size() + 1) + " must be a string");
            words.push_back(w.get_ref<const SecretString &>());
        }
        const Identity id = identity_from_recovery_seed(mix_password(decode_mnemonic(words), pw));
        Json out = Json::object();
        out["x25519_secret"] = to_hex(id.x25519_secret);
        out["ed25519_secret"] = to_hex(id.ed25519_seed);
        return dump(out);
    });
}

// Both public keys are recomputed from the secrets; nothing is checked against a stored identity.
char *cv_derive_public_keys(const char *x25519_secret_hex, const char *ed25519_secret_hex)
{
    return guarded([&] {
        const Key32 x_sk = hex_arg<32>(x25519_secret_hex, "X25519 secret key");
        const Ed25519Seed ed = hex_arg<32>(ed25519_secret_hex, "Ed25519 secret key");
        Json j = Json::object();
        j["x25519_public"] = to_hex(x25519_public(x_sk));
        j["ed25519_public"] = to_hex(ed25519_public(ed));
        return dump(j);
    });
}

// Wipes the bytes before the first NUL, then frees with the free that matches to_c's malloc.
void cv_free_string(char *s)
{
    if (!s)
        return;
    sodium_memzero(s, std::strlen(s)); // results may hold secrets
    std::free(s);
}

} // extern "C"

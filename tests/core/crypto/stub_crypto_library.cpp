// Scripted answers for each export, so the facade's handling of results can be
// checked without real cryptography.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Exports C-linkage functions with default symbol visibility. Every export except cv_free_string
// returns a malloc'd, NUL-terminated text built by dup, and the caller hands it back to
// cv_free_string to be released with free. Many exports ignore their inputs and always return the
// same JSON text, plain word or "ERROR:" text. Others branch on an argument so that one export can
// produce several reply shapes. cv_x3dh_initiate and cv_recover_from_mnemonic echo their arguments
// as JSON, and orNull lets them tell a null pointer apart from a text.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Copies s together with its terminating NUL into a malloc block, so the pointer pairs with the
// free in cv_free_string. For "shared" that block is 7 bytes.
char *dup(const std::string &s)
{
    char *out = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}
// Renders a pointer as a JSON string literal: the text k becomes "k" with quotes, and null becomes
// the quoted marker "<null>", so a reader can see which one was passed.
std::string orNull(const char *s) { return s ? std::string("\"") + s + "\"" : std::string("\"<null>\""); }
} // namespace

STUB_EXPORT char *cv_generate_keypair() { return dup("ERROR:entropy unavailable"); }
// A JSON object with only the two X25519 fields; it has no Ed25519 fields.
STUB_EXPORT char *cv_generate_identity() { return dup(R"({"x25519_public":"a","x25519_secret":"b"})"); }
STUB_EXPORT char *cv_shared_secret(const char *, const char *) { return dup("shared"); }
STUB_EXPORT char *cv_encrypt(const char *, const char *, const char *) { return dup("ERROR:bad secret"); }
// Returns the same two bytes that the "bad utf-8" case of cv_ratchet_decrypt places inside its
// plaintext.
STUB_EXPORT char *cv_decrypt(const char *, const char *) { return dup("\xC3\x28"); }
STUB_EXPORT char *cv_sign(const char *, const char *) { return dup("ERROR:bad key"); }
STUB_EXPORT char *cv_verify(const char *text, const char *, const char *)
{
    // Maps "good" to "true" and "bad" to "false". Any other text yields "maybe", which is neither
    // boolean word.
    return dup(std::strcmp(text, "good") == 0 ? "true" : std::strcmp(text, "bad") == 0 ? "false" : "maybe");
}
STUB_EXPORT char *cv_generate_prekey_bundle(const char *, const char *, size_t) { return dup("{}"); }
// Echoes how the one-time pre-key arrived: null or a text.
STUB_EXPORT char *cv_x3dh_initiate(const char *, const char *, const char *, const char *, const char *otk)
{
    // With otk "k" the reply is {"shared_secret":"s","ephemeral_public":"e","otk":"k"}; with null
    // it ends in "otk":"<null>"}.
    return dup(R"({"shared_secret":"s","ephemeral_public":"e","otk":)" + orNull(otk) + "}");
}
STUB_EXPORT char *cv_x3dh_respond(const char *, const char *, const char *otk, const char *, const char *)
{
    // Only whether otk is null matters: an empty text still counts as present and answers
    // "with-otk".
    return dup(otk ? "with-otk" : "without-otk");
}
STUB_EXPORT char *cv_ratchet_init(const char *, int32_t initiator)
{
    // Only 1 and 0 are accepted as the initiator flag; a value such as 2 or -1 gives "ERROR:bad
    // flag".
    return dup(initiator == 1 ? "initiator" : initiator == 0 ? "responder" : "ERROR:bad flag");
}
STUB_EXPORT char *cv_ratchet_dh_step(const char *, const char *, int32_t flags)
{
    return dup(flags == 0 ? "stepped" : "ERROR:bad flags");
}
STUB_EXPORT char *cv_ratchet_encrypt(const char *, const char *, const char *ad)
{
    // Only a non-null empty text passes; both null and "x" get the error reply.
    if (ad == nullptr || *ad != '\0') return dup("ERROR:ad must be empty");
    // The state's keys are not in alphabetical order ("b" comes before "a").
    return dup(R"({"state":{"b":1,"a":[2]},"message":{"id":"m1","header_key":"hk"}})");
}
STUB_EXPORT char *cv_ratchet_decrypt(const char *, const char *message)
{
    // Each recognised message text selects one malformed reply: a state that is not an object,
    // text after the closing brace, no plaintext, an object as plaintext, a plaintext holding the
    // bytes cv_decrypt returns, or an unterminated object.
    if (std::strcmp(message, "shape") == 0) return dup(R"({"state":"not an object","plaintext":"p"})");
    if (std::strcmp(message, "trailing") == 0) return dup(R"({"state":{"z":0},"plaintext":"p"} {})");
    if (std::strcmp(message, "no plaintext") == 0) return dup(R"({"state":{"z":0}})");
    if (std::strcmp(message, "plaintext object") == 0) return dup(R"({"state":{"z":0},"plaintext":{}})");
    if (std::strcmp(message, "bad utf-8") == 0) return dup("{\"state\":{\"z\":0},\"plaintext\":\"\xC3(\"}");
    if (std::strcmp(message, "truncated") == 0) return dup(R"({"state":{"z":0},"plaintext":"p")");
    return dup(R"({"state":{"z":0},"plaintext":"h\u00e9"})");
}
STUB_EXPORT char *cv_derive_mnemonic(const char *, const char *) { return dup(R"({"words":["one","two"]})"); }
// Echoes the request and whether the password arrived as a text.
STUB_EXPORT char *cv_recover_from_mnemonic(const char *words, const char *password)
{
    std::string request(words);
    std::string escaped;
    for (char c : request) {
        // Puts a backslash before each double quote so the echoed request stays one JSON string: a
        // "b" becomes a \"b\".
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    return dup(R"({"x25519_secret":"x","ed25519_secret":"e","request":")" + escaped +
               R"(","password":)" + orNull(password) + "}");
}
STUB_EXPORT char *cv_derive_public_keys(const char *, const char *) { return dup(R"({"x25519_public":1})"); }
#ifndef STUB_WITHOUT_FREE_STRING
// Defining STUB_WITHOUT_FREE_STRING builds the library without this export.
STUB_EXPORT void cv_free_string(char *s) { std::free(s); }
#endif

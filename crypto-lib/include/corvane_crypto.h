/*
 * corvane_crypto: the companion native library of the Corvane client.
 *
 * Conventions of every function:
 *  - text arguments are NUL-terminated UTF-8, owned by the caller and only read during the call;
 *  - every result is a new NUL-terminated UTF-8 string owned by the caller, released with
 *    cv_free_string();
 *  - a result beginning with "ERROR:" reports a failure; the rest is a message that never
 *    contains secret material;
 *  - a NULL argument means "not given"; where a value is required that is an ERROR result.
 *
 * Encodings: keys are lowercase hex (X25519 public / secret: 32 bytes; Ed25519 public: 32 bytes,
 * Ed25519 secret: the 32-byte RFC 8032 seed); signatures are 64 bytes as 128 hex characters.
 * docs/SECURITY.md and crypto-lib/README.md describe every result format and derivation.
 */
#ifndef CORVANE_CRYPTO_H
#define CORVANE_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CV_EXPORT __declspec(dllexport)
#else
#define CV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* {"public_key": hex, "secret_key": hex}: a fresh X25519 key pair. */
CV_EXPORT char *cv_generate_keypair(void);

/* {"x25519_public", "x25519_secret", "ed25519_public", "ed25519_secret"}: a fresh identity
 * derived from a new 16-byte recovery seed. */
CV_EXPORT char *cv_generate_identity(void);

/* X25519(own secret, peer public) as 64 hex characters. */
CV_EXPORT char *cv_shared_secret(const char *own_secret_hex, const char *peer_public_hex);

/* The legacy envelope {"id","sender_pk","nonce","ciphertext","timestamp"} of plaintext. */
CV_EXPORT char *cv_encrypt(const char *shared_secret_hex, const char *sender_pk, const char *plaintext);

/* The plaintext of a legacy envelope. */
CV_EXPORT char *cv_decrypt(const char *shared_secret_hex, const char *envelope_json);

/* Ed25519 signature (128 hex) over the UTF-8 bytes of text. */
CV_EXPORT char *cv_sign(const char *text, const char *ed25519_secret_hex);

/* "true" when signature_hex is a valid signature of text by the key, else "false". A malformed
 * signature answers "false"; NULL arguments and a malformed public key are an ERROR. */
CV_EXPORT char *cv_verify(const char *text, const char *signature_hex, const char *ed25519_public_hex);

/* A pre-key bundle with its secrets: a signed pre-key (its public key's hex text signed by the
 * identity) and `count` (at most 100) one-time pre-keys. */
CV_EXPORT char *cv_generate_prekey_bundle(const char *x25519_identity_public_hex,
                                          const char *ed25519_secret_hex, size_t count);

/* X3DH as initiator: {"shared_secret", "ephemeral_public"}. one_time_pre_key may be NULL.
 * The shared-secret text holds secrets; it is meant for cv_ratchet_init. */
CV_EXPORT char *cv_x3dh_initiate(const char *own_identity_secret_hex, const char *own_identity_public_hex,
                                 const char *peer_identity_public_hex, const char *peer_signed_pre_key_hex,
                                 const char *peer_one_time_pre_key_hex);

/* X3DH as responder: the shared-secret text. own_one_time_pre_key_secret may be NULL. */
CV_EXPORT char *cv_x3dh_respond(const char *own_identity_secret_hex, const char *own_signed_pre_key_secret_hex,
                                const char *own_one_time_pre_key_secret_hex,
                                const char *peer_identity_public_hex, const char *peer_ephemeral_public_hex);

/* A Double Ratchet state (JSON text) from an X3DH shared-secret text; is_initiator 1 or 0. */
CV_EXPORT char *cv_ratchet_init(const char *shared_secret, int32_t is_initiator);

/* Records a peer ratchet key seen in a header; never damages the session. flags must be 0. */
CV_EXPORT char *cv_ratchet_dh_step(const char *state_json, const char *peer_ratchet_public_hex, int32_t flags);

/* {"state": object, "message": object}; associated_data may be empty or NULL (none). */
CV_EXPORT char *cv_ratchet_encrypt(const char *state_json, const char *plaintext, const char *associated_data);

/* {"state": object, "plaintext": text}; all-or-nothing: on an ERROR the caller's state stays valid. */
CV_EXPORT char *cv_ratchet_decrypt(const char *state_json, const char *message_json);

/* {"words": [12 words]}: the recovery phrase of an identity made from a recovery seed. */
CV_EXPORT char *cv_derive_mnemonic(const char *x25519_secret_hex, const char *ed25519_secret_hex);

/* {"x25519_secret", "ed25519_secret"} from {"words": [...]} and a password (may be empty, not NULL).
 * The empty password restores the phrase's own identity; another password selects another one. */
CV_EXPORT char *cv_recover_from_mnemonic(const char *words_json, const char *password);

/* {"x25519_public", "ed25519_public"} of the two secrets. */
CV_EXPORT char *cv_derive_public_keys(const char *x25519_secret_hex, const char *ed25519_secret_hex);

/* Wipes and releases a result of any function above; NULL is ignored. */
CV_EXPORT void cv_free_string(char *s);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_CRYPTO_H */

#include "corvane_crypto.h"

#include <cstdlib>
#include <cstring>

namespace {
char *dup(const char *s)
{
    const size_t n = std::strlen(s) + 1;
    char *out = static_cast<char *>(std::malloc(n));
    if (out) std::memcpy(out, s, n);
    return out;
}
} // namespace

extern "C" {
char *cv_generate_keypair(void) { return dup("ERROR:not implemented"); }
char *cv_generate_identity(void) { return dup("ERROR:not implemented"); }
char *cv_shared_secret(const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_encrypt(const char *, const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_decrypt(const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_sign(const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_verify(const char *, const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_generate_prekey_bundle(const char *, const char *, size_t) { return dup("ERROR:not implemented"); }
char *cv_x3dh_initiate(const char *, const char *, const char *, const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_x3dh_respond(const char *, const char *, const char *, const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_ratchet_init(const char *, int32_t) { return dup("ERROR:not implemented"); }
char *cv_ratchet_dh_step(const char *, const char *, int32_t) { return dup("ERROR:not implemented"); }
char *cv_ratchet_encrypt(const char *, const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_ratchet_decrypt(const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_derive_mnemonic(const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_recover_from_mnemonic(const char *, const char *) { return dup("ERROR:not implemented"); }
char *cv_derive_public_keys(const char *, const char *) { return dup("ERROR:not implemented"); }
void cv_free_string(char *s) { std::free(s); }
}

// The crypto library's readers of stored and received texts: ratchet
// states, ratchet messages, legacy envelopes, signatures. Any text gives a
// result or an "ERROR:" result, never a crash.
#include "FuzzInput.h"

#include <corvane_crypto.h>

#include <cstdlib>
#include <cstring>

namespace {

void take(char *result)
{
    if (!result) {
        std::abort(); // the library always answers
    }
    cv_free_string(result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto parts = fuzzParts(data, size, 3);
    const char *a = parts[0].c_str();
    const char *b = parts[1].c_str();
    const char *c = parts[2].c_str();
    take(cv_ratchet_decrypt(a, b));
    take(cv_ratchet_encrypt(a, b, c));
    take(cv_ratchet_dh_step(a, b, 0));
    take(cv_decrypt(a, b));
    take(cv_verify(a, b, c));
    take(cv_shared_secret(a, b));
    take(cv_derive_public_keys(a, b));
    return 0;
}

// What the relay reads of a signed request: the target's path and query, the
// timestamp and signature headers, the signature check, the replay cache.
#include "FuzzInput.h"
#include "auth/KeyChecks.h"
#include "auth/ReplayCache.h"
#include "auth/SigningText.h"
#include "protocol/Hex.h"
#include "protocol/RequestSignature.h"

#include <charconv>
#include <cstdlib>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace corvane;
    const auto parts = fuzzParts(data, size, 5); // method, target, timestamp, signature, body + key
    static relay::ReplayCache cache(1024);
    std::int64_t timestamp = 0;
    std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), timestamp);
    const std::string text = relay::requestSigningText(parts[0], parts[1], parts[2], parts[4]);
    if (text != protocol::requestSigningText(parts[0], parts[1], parts[2], parts[4])) {
        std::abort();
    }
    const std::string key = parts[4].substr(0, 64);
    (void)relay::verifyEd25519(key, parts[3], text);
    (void)relay::isKeyHex(key);
    (void)relay::isMontgomeryFormOf(key, parts[3].substr(0, 64));
    (void)protocol::decodeHexExact(parts[3], 64);
    try {
        (void)protocol::hexToBytes(parts[3]);
    } catch (const std::exception &) {
        // not hex: refused, as it should be
    }
    (void)cache.remember(parts[3], timestamp, timestamp - 1);
    return 0;
}

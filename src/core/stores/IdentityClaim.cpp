/*
 * Turns a relay client into the claim function that registerAccount calls. Each call builds its
 * own client, signs requests with the new identity's Ed25519 key, and treats every result except
 * taken as a free user id.
 */
#include "stores/IdentityClaim.h"

#include "network/RequestSigner.h"

namespace corvane {
namespace {

QCoro::Task<bool> claimOnRelay(const CryptoFFI *crypto, RelayClientOptions options, AuthState identity)
{
    // This dereferences the user id and the Ed25519 secret key, so both must be set, as
    // registerAccount sets them.
    options.signer = makeRequestSigner(*crypto, *identity.userId, *identity.ed25519SecretKey);
    RelayClient relay(std::move(options));
    auto claiming =
        relay.claimIdentity(*identity.userId, *identity.x25519PublicKey, *identity.ed25519PublicKey);
    const RelayClient::ClaimResult result = co_await claiming;
    // Any result other than taken, not only a success, lets registration go ahead.
    co_return result != RelayClient::ClaimResult::taken;
}

} // namespace

AuthNotifier::IdentityClaim relayIdentityClaim(const CryptoFFI &crypto, RelayClientOptions options)
{
    // The CryptoFFI is captured by address, so it must outlive the returned function.
    return [crypto = &crypto, options = std::move(options)](AuthState identity) {
        return claimOnRelay(crypto, options, std::move(identity));
    };
}

} // namespace corvane

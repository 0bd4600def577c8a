#pragma once

#include "network/RelayClient.h"
#include "stores/AuthNotifier.h"

namespace corvane {

class CryptoFFI;

// Registration's check of a new identity: it is registered with the relay
// (signed by its own key, through a client of its own) and counts as free
// unless the relay answers that another key holds its user id.
AuthNotifier::IdentityClaim relayIdentityClaim(const CryptoFFI &crypto, RelayClientOptions options);

} // namespace corvane

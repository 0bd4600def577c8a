#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace corvane {

// How binding the identity's Ed25519 key to the user id on the relay went.
// Until it is bound, the relay lets the id do nothing else.
struct IdentityBinding {
    bool bound = false;
    QString error; // why not, as the request failed
    int status = 0; // the refusing HTTP status (409: the user id is taken)
    // The relay's clock minus this computer's, when the relay refused the
    // request for its time (it signs a timestamp the relay checks).
    std::optional<std::chrono::milliseconds> clockOffset;

    // A sentence for the user: the clock's offset when that is the cause,
    // else the error.
    QString reason() const;
};

// "20 minutes ahead of the relay's", "45 seconds behind the relay's".
QString clockOffsetText(std::chrono::milliseconds relayMinusLocal);

} // namespace corvane

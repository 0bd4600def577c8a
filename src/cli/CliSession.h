#pragma once

#include "network/RelayAddress.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "stores/AuthNotifier.h"
#include "stores/chat/ChatNotifier.h"

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace corvane {
class CryptoFFI;
}

namespace corvane::cli {

// A failure to report on stderr: exit status 1.
class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stores of one profile, as the desktop app builds them.
class CliSession {
public:
    CliSession(const Profile &profile, const RelayAddress &relay, const CryptoFFI &crypto,
               std::optional<QSslConfiguration> tls = std::nullopt);

    // Completes once the identity and the chats have been read.
    QCoro::Task<> load();
    // The stored identity; CliError when the profile has none.
    const AuthState &identity() const;
    // Hands the identity to the chat store and connects to the relay.
    QCoro::Task<> goOnline();
    // Waits until everything asked for is on disk and posted, then closes
    // the connection.
    QCoro::Task<> finish();

    const CryptoFFI &crypto;
    PreferencesStore prefs;
    SecureStorage secure;
    AuthNotifier auth;
    ChatNotifier chat;
    RelayAddress relay;
};

} // namespace corvane::cli

#pragma once

#include <QString>

#include <optional>

namespace corvane {

// The local identity. The empty record (nothing set, not registered) means no
// account; every transition builds a complete new record.
struct AuthState {
    std::optional<QString> userId;
    std::optional<QString> displayName;
    std::optional<QString> x25519PublicKey;
    std::optional<QString> x25519SecretKey;
    std::optional<QString> ed25519PublicKey;
    std::optional<QString> ed25519SecretKey;
    bool isRegistered = false;

    friend bool operator==(const AuthState &, const AuthState &) = default;
};

} // namespace corvane

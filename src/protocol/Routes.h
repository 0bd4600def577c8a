#pragma once

#include <string_view>

namespace corvane::protocol {

// The relay's route paths, written by the client and matched by the relay.
namespace route {
inline constexpr std::string_view kHealth = "/health";
inline constexpr std::string_view kRegister = "/register";
inline constexpr std::string_view kRegisterIdentity = "/register/identity";
inline constexpr std::string_view kPreKeyUpload = "/prekey/upload";
inline constexpr std::string_view kPreKeyPrefix = "/prekey/";     // + user id
// How many one-time pre-keys the user has left on the relay.
inline constexpr std::string_view kPreKeyStatusPrefix = "/prekey/status/"; // + user id
inline constexpr std::string_view kIdentityPrefix = "/identity/"; // + user id
inline constexpr std::string_view kSend = "/send";
// Frames of one sender to several recipients, stored in one transaction.
inline constexpr std::string_view kSendBatch = "/send/batch";
inline constexpr std::string_view kAck = "/ack";
// Several acknowledgements of one user, settled in one transaction.
inline constexpr std::string_view kAckBatch = "/ack/batch";
// The client has stored a receipt frame: the relay may drop it.
inline constexpr std::string_view kAckReceipt = "/ack/receipt";
inline constexpr std::string_view kGroupCreate = "/group/create";
inline constexpr std::string_view kWebSocket = "/ws";
// A one-use challenge for the WebSocket upgrade (signed GET).
inline constexpr std::string_view kWebSocketChallenge = "/ws/challenge";
inline constexpr std::string_view kVersion = "/version";
inline constexpr std::string_view kDownloadLatest = "/download/latest";
} // namespace route

} // namespace corvane::protocol

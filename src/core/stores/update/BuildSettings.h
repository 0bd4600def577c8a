#pragma once

#include "protocol/Hex.h"

#include <QString>

#include <optional>

namespace corvane {

// The Ed25519 public key releases are signed with, from the build setting
// CORVANE_UPDATE_PUBLIC_KEY; nothing when the build has none (the program
// then never offers an update).
std::optional<protocol::Bytes> builtInReleaseKey();

// The version the programs report: CORVANE_RELEASE_VERSION when the build
// sets it (a release build), else the project's version.
QString appVersion();

} // namespace corvane

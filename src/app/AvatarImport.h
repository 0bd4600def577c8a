#pragma once

#include <QString>

#include <optional>

namespace corvane {

// The largest side of a stored avatar picture, in pixels.
inline constexpr int kAvatarMaxSide = 512;

struct AvatarImport {
    // Where the copy was written; nothing when the file is not a picture
    // or the copy could not be written.
    std::optional<QString> path;
};

// Reads `source` as a picture and writes it, scaled down to at most
// kAvatarMaxSide pixels a side (never up), as a new PNG file in `dir`, so
// the avatar does not depend on the original staying where it was.
AvatarImport importAvatar(const QString &source, const QString &dir);

// `path` names a file inside `dir` (after resolving "." and "..").
bool isInside(const QString &path, const QString &dir);

} // namespace corvane

#pragma once

#include <QString>

#include <optional>

namespace corvane {

// Hex (either case) read as UTF-8 text, malformed sequences replaced by
// U+FFFD. Nothing for an empty text or a pair that is not hex; a last single
// digit is ignored.
std::optional<QString> hexToUtf8(const QString &hex);

} // namespace corvane

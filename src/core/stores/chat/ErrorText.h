#pragma once

#include <QString>

#include <exception>

namespace corvane {

// The text of a caught error for a log line. JSON parse errors are reduced to
// their position: the parser quotes the text around the fault, and that text
// may be a message, a ratchet state or a key.
QString errorText(const std::exception &e);

} // namespace corvane

#pragma once

#include <QString>

#include <optional>

namespace corvane {

// Which key combination sends a message from the conversation's input.
enum class SendMode {
    enter,     // Enter alone sends
    ctrlEnter, // Ctrl+Enter sends
};

// The value's name as it is stored: "enter" or "ctrlEnter".
QString sendModeName(SendMode mode);

// The value named `name` exactly (case-sensitive); nothing for any other text.
std::optional<SendMode> sendModeFromName(const QString &name);

// The printed form used in log lines: "SendMode." followed by the name.
QString sendModePrinted(SendMode mode);

} // namespace corvane

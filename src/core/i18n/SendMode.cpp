/*
 * Converts SendMode to and from its stored name, and builds the log form, e.g. ctrlEnter prints as
 * "SendMode.ctrlEnter".
 */
#include "i18n/SendMode.h"

namespace corvane {

QString sendModeName(SendMode mode)
{
    switch (mode) {
    case SendMode::enter:
        return QStringLiteral("enter");
    case SendMode::ctrlEnter:
        return QStringLiteral("ctrlEnter");
    }
    // Only a value outside both enumerators, such as one cast from an integer, gets here, and it
    // is named "enter".
    return QStringLiteral("enter");
}

std::optional<SendMode> sendModeFromName(const QString &name)
{
    for (SendMode mode : {SendMode::enter, SendMode::ctrlEnter}) {
        if (sendModeName(mode) == name) {
            return mode;
        }
    }
    return std::nullopt;
}

QString sendModePrinted(SendMode mode)
{
    return QStringLiteral("SendMode.") + sendModeName(mode);
}

} // namespace corvane

/*
 * Turns a caught exception into log text: only the byte offset for an nlohmann JSON parse error,
 * and what() read as UTF-8 for anything else.
 */
#include "stores/chat/ErrorText.h"

#include <nlohmann/json.hpp>

namespace corvane {

QString errorText(const std::exception &e)
{
    if (const auto *parse = dynamic_cast<const nlohmann::json::parse_error *>(&e)) {
        return QStringLiteral("invalid JSON at byte ") + QString::number(parse->byte);
    }
    return QString::fromUtf8(e.what());
}

} // namespace corvane

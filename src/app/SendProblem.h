#pragma once

#include "stores/chat/SessionErrors.h"

#include <QString>

namespace corvane {

// The catalogue key of the text that tells the user why a send failed
// because the chat's session could not start.
QString sendProblemKey(SessionStartError reason);

} // namespace corvane

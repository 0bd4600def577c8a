#pragma once

#include "models/RecordEnums.h"

#include <QString>

namespace corvane {

// The catalogue key of how a message travelled: how it was sealed when that
// is known, else how the chat's messages travel.
QString travelKey(MessageSealing sealing, ChatProtection chatProtection);

} // namespace corvane

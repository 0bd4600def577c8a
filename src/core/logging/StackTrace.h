#pragma once

#include <QString>

namespace corvane {

// The current call stack as one line of " <- "-separated frames, for the
// "stack: " line that follows a logged error.
QString stackTrace(int maxFrames = 12);

} // namespace corvane

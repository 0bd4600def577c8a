#pragma once

#include "i18n/SendMode.h"

#include <Qt>

namespace corvane {

// What a key press in the message field does.
enum class SendKeyOutcome {
    send,    // send the message; the key is consumed
    newLine, // put a line break at the caret; the key is consumed
    swallow, // a held-down send key: consumed, nothing happens
    passOn,  // the field handles the key as usual
};

// Only a first press of the main Enter key sends; holding it sends no more.
// In Enter mode Enter alone sends and Enter with Shift or Ctrl starts a new
// line; in Ctrl+Enter mode Ctrl+Enter sends (with or without Shift) and
// Enter without Ctrl starts a new line. The keypad's Enter and other keys
// pass on.
SendKeyOutcome sendKeyOutcome(SendMode mode, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

} // namespace corvane

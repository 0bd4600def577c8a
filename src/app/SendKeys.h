#pragma once

#include "i18n/SendMode.h"

#include <Qt>

namespace corvane {

// What a key press in the message field does.
enum class SendKeyOutcome {
    send,   // send the message; the key is consumed
    passOn, // the field handles the key as usual (it never adds a line break)
};

// Only a first press of the main Enter key sends: repeats, releases and the
// keypad's Enter pass on. In Enter mode Enter alone sends (Shift or Ctrl
// pass on); in Ctrl+Enter mode Ctrl+Enter sends, with or without Shift.
SendKeyOutcome sendKeyOutcome(SendMode mode, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

} // namespace corvane

/*
 * Returns passOn for anything but the main Return key. Otherwise the mode decides whether the key
 * sends or starts a new line, and an auto-repeated send is swallowed.
 */
#include "SendKeys.h"

namespace corvane {

SendKeyOutcome sendKeyOutcome(SendMode mode, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    if (key != Qt::Key_Return || modifiers.testFlag(Qt::KeypadModifier)) {
        return SendKeyOutcome::passOn;
    }
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    // In Enter mode, Return with either Ctrl or Shift starts a new line.
    const bool sends = mode == SendMode::ctrlEnter ? ctrl : !ctrl && !shift;
    if (!sends) {
        return SendKeyOutcome::newLine;
    }
    return autoRepeat ? SendKeyOutcome::swallow : SendKeyOutcome::send;
}

} // namespace corvane

#include "SendKeys.h"

namespace corvane {

SendKeyOutcome sendKeyOutcome(SendMode mode, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    if (autoRepeat || key != Qt::Key_Return || modifiers.testFlag(Qt::KeypadModifier)) {
        return SendKeyOutcome::passOn;
    }
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    switch (mode) {
    case SendMode::enter:
        return !ctrl && !shift ? SendKeyOutcome::send : SendKeyOutcome::passOn;
    case SendMode::ctrlEnter:
        return ctrl ? SendKeyOutcome::send : SendKeyOutcome::passOn;
    }
    return SendKeyOutcome::passOn;
}

} // namespace corvane

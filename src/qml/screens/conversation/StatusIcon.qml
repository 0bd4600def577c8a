import QtQuick
import Corvane

// The delivery mark of an outgoing message.
Text {
    property string status
    font.pixelSize: 13
    text: status === "read" ? "✓✓"
        : status === "delivered" ? "✓"
        : status === "queued" ? "☁"
        : status === "failed" ? "⚠"
        : "◷"
    color: status === "read" ? Theme.primary
         : status === "failed" ? Theme.error
         : Theme.onSurfaceVariant
    Accessible.role: Accessible.StaticText
    // Waiting in the outbox and failed are said in words.
    Accessible.name: status === "pending" ? S.t("messageWaiting")
                   : status === "failed" ? S.t("messageFailed")
                   : status
}

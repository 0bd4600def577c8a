import QtQuick
import Corvane

// One message: outgoing on the trailing side, incoming on the leading side.
// Made for every row that scrolls in, so it stays small: plain Text items,
// no layouts or controls.
Item {
    id: row
    required property string messageId
    required property string text
    required property bool hasText
    required property bool outgoing
    required property string status
    required property string time
    // In a group: who wrote it (empty for the user's own and in direct chats).
    required property string senderName
    property real maxBubbleWidth: 400
    // A failed message offers these.
    signal retryRequested()
    signal deleteRequested()

    // A received message that could not be decrypted keeps no text.
    readonly property bool undecryptable: !hasText && !outgoing
    readonly property color textColor: outgoing ? Theme.onPrimaryContainer : Theme.onSurface

    readonly property bool failed: outgoing && status === "failed"
    implicitHeight: bubble.height + 6 + (failedActions.item ? failedActions.item.height : 0)
    Accessible.role: Accessible.ListItem
    Accessible.name: (senderName !== "" ? senderName + ": " : "") + (undecryptable ? S.messageNotDecrypted : text)
    Accessible.description: !outgoing ? ""
                          : status === "pending" ? S.t("messageWaiting")
                          : status === "failed" ? S.t("messageFailed") : ""

    // Retry and Delete under a failed message: made only for such rows.
    Loader {
        id: failedActions
        active: row.failed
        anchors.top: bubble.bottom
        anchors.right: parent.right
        anchors.rightMargin: 12
        sourceComponent: FailedMessageActions {
            onRetry: row.retryRequested()
            onRemove: row.deleteRequested()
        }
    }

    Rectangle {
        id: bubble
        readonly property real padding: 10
        y: 3
        anchors.right: row.outgoing ? parent.right : undefined
        anchors.left: row.outgoing ? undefined : parent.left
        anchors.rightMargin: 12
        anchors.leftMargin: 12
        width: Math.max(body.visible ? body.width : 0, meta.width, sender.visible ? sender.width : 0) + padding * 2
        height: (sender.visible ? sender.height + 2 : 0) + (body.visible ? body.height + 4 : 0) + meta.height
                + padding * 2
        radius: 16
        color: row.outgoing ? Theme.primaryContainer : Theme.surfaceContainerHighest

        // The corner on the sender's side is sharper.
        Rectangle {
            width: 16
            height: 16
            radius: 4
            color: bubble.color
            anchors.bottom: parent.bottom
            anchors.right: row.outgoing ? parent.right : undefined
            anchors.left: row.outgoing ? undefined : parent.left
        }

        Text {
            id: sender
            visible: row.senderName !== ""
            x: bubble.padding
            y: bubble.padding
            width: Math.min(implicitWidth, row.maxBubbleWidth - bubble.padding * 2)
            text: row.senderName
            elide: Text.ElideRight
            font.pixelSize: 12
            font.weight: Font.DemiBold
            textFormat: Text.PlainText
            color: Theme.primary
        }

        Text {
            id: body
            visible: row.hasText || row.undecryptable
            x: bubble.padding
            y: bubble.padding + (sender.visible ? sender.height + 2 : 0)
            width: Math.min(implicitWidth, row.maxBubbleWidth - bubble.padding * 2)
            text: row.undecryptable ? S.messageNotDecrypted : row.text
            font.italic: row.undecryptable
            font.pixelSize: 14
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: row.undecryptable ? Theme.onSurfaceVariant : row.textColor
        }

        Row {
            id: meta
            spacing: 4
            anchors.bottom: parent.bottom
            anchors.bottomMargin: bubble.padding
            anchors.right: row.outgoing ? parent.right : undefined
            anchors.left: row.outgoing ? undefined : parent.left
            anchors.rightMargin: bubble.padding
            anchors.leftMargin: bubble.padding
            Text {
                text: row.time
                font.pixelSize: 11
                color: row.outgoing ? row.textColor : Theme.onSurfaceVariant
                opacity: row.outgoing ? 0.7 : 1
            }
            StatusIcon {
                visible: row.outgoing
                status: row.status
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}

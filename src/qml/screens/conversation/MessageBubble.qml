import QtQuick
import QtQuick.Controls
import Corvane

// One message: outgoing on the trailing side, incoming on the leading side.
Item {
    id: row
    required property string messageId
    required property string text
    required property bool hasText
    required property bool outgoing
    required property string status
    required property string time
    property real maxBubbleWidth: 400

    implicitHeight: bubble.height + 6
    Accessible.role: Accessible.ListItem
    Accessible.name: text

    Rectangle {
        id: bubble
        readonly property real padding: 10
        readonly property real contentWidth: Math.max(body.visible ? body.width : 0, meta.width)
        anchors.top: parent.top
        anchors.topMargin: 3
        anchors.right: row.outgoing ? parent.right : undefined
        anchors.left: row.outgoing ? undefined : parent.left
        anchors.rightMargin: 12
        anchors.leftMargin: 12
        width: contentWidth + padding * 2
        height: column.height + padding * 2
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

        Column {
            id: column
            x: bubble.padding
            y: bubble.padding
            spacing: 4
            Label {
                // A received message that could not be decrypted keeps no text.
                visible: !row.hasText && !row.outgoing
                text: S.messageNotDecrypted
                font.italic: true
                width: Math.min(implicitWidth, row.maxBubbleWidth - bubble.padding * 2)
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
            }
            Label {
                id: body
                visible: row.hasText
                text: row.text
                width: Math.min(implicitWidth, row.maxBubbleWidth - bubble.padding * 2)
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: row.outgoing ? Theme.onPrimaryContainer : Theme.onSurface
            }
            Row {
                id: meta
                spacing: 4
                anchors.right: row.outgoing ? parent.right : undefined
                Label {
                    text: row.time
                    font.pixelSize: 11
                    color: row.outgoing ? Theme.onPrimaryContainer : Theme.onSurfaceVariant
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
}

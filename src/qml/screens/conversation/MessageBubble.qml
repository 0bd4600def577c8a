import QtQuick
import QtQuick.Controls
import Corvane

// One message: outgoing on the trailing side, incoming on the leading side,
// with a day separator above the first message of each day. Made for every
// row that scrolls in, so it stays small: plain text items, no layouts or
// controls.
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
    // The text with its links, or empty when it has none.
    required property string linkedText
    required property bool dayStart
    required property int daysAgo
    required property string day
    required property string fullTime
    property real maxBubbleWidth: 400
    // A search result led here: the bubble is outlined.
    property bool marked: false
    // A failed message offers these.
    signal retryRequested()
    signal deleteRequested()
    // The message's menu, to be opened at (x, y) of `item`.
    signal menuRequested(Item item, real x, real y)

    // A received message that could not be decrypted keeps no text.
    readonly property bool undecryptable: !hasText && !outgoing
    readonly property color textColor: outgoing ? Theme.onPrimaryContainer : Theme.onSurface
    // What the user has selected in this bubble (empty when nothing).
    readonly property string selectedText: body.selectedText

    readonly property bool failed: outgoing && status === "failed"
    implicitHeight: separator.height + bubble.height + 6 + (failedActions.item ? failedActions.item.height : 0)
    Accessible.role: Accessible.ListItem
    Accessible.name: (senderName !== "" ? senderName + ": " : "") + (undecryptable ? S.messageNotDecrypted : text)
    Accessible.description: (!outgoing ? ""
                          : status === "pending" ? S.t("messageWaiting")
                          : status === "failed" ? S.t("messageFailed") : "")
    Accessible.selectable: true
    Accessible.selected: marked

    // "Today", "Yesterday", or the date.
    Item {
        id: separator
        objectName: "daySeparator"
        visible: row.dayStart
        width: row.width
        height: visible ? 36 : 0
        Accessible.role: Accessible.Separator
        Accessible.name: dayLabel.text
        Rectangle {
            anchors.centerIn: parent
            width: dayLabel.implicitWidth + 20
            height: dayLabel.implicitHeight + 8
            radius: height / 2
            color: Theme.surfaceContainer
            Text {
                id: dayLabel
                anchors.centerIn: parent
                text: row.daysAgo === 0 ? S.t("today") : row.daysAgo === 1 ? S.t("yesterday") : row.day
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
            }
        }
    }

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

    // The mark around a message a search result led to.
    Rectangle {
        objectName: "searchMark"
        visible: row.marked
        anchors.fill: bubble
        anchors.margins: -3
        radius: bubble.radius + 3
        color: "transparent"
        border.width: 2
        border.color: Theme.primary
    }

    Rectangle {
        id: bubble
        readonly property real padding: 10
        y: separator.height + 3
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

        // The right button (anywhere on the bubble, the text too) opens the
        // menu: above the text, which would take the press otherwise; the
        // left button still reaches the text for selecting and links.
        MouseArea {
            anchors.fill: parent
            z: 1
            acceptedButtons: Qt.RightButton
            onClicked: (mouse) => row.menuRequested(bubble, mouse.x, mouse.y)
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

        // Selectable; links open in the browser.
        TextEdit {
            id: body
            objectName: "messageText"
            visible: row.hasText || row.undecryptable
            x: bubble.padding
            y: bubble.padding + (sender.visible ? sender.height + 2 : 0)
            width: Math.min(measure.implicitWidth + 1, row.maxBubbleWidth - bubble.padding * 2)
            readOnly: true
            selectByMouse: true
            persistentSelection: false
            activeFocusOnPress: true
            text: row.undecryptable ? S.messageNotDecrypted : row.linkedText !== "" ? row.linkedText : row.text
            textFormat: row.linkedText !== "" && !row.undecryptable ? TextEdit.RichText : TextEdit.PlainText
            font.italic: row.undecryptable
            font.pixelSize: 14
            wrapMode: TextEdit.Wrap
            color: row.undecryptable ? Theme.onSurfaceVariant : row.textColor
            selectionColor: Theme.primary
            selectedTextColor: Theme.onPrimary
            Accessible.role: Accessible.StaticText
            Accessible.name: row.undecryptable ? S.messageNotDecrypted : row.text
            onLinkActivated: (link) => {
                if (/^https?:\/\//i.test(link))
                    Qt.openUrlExternally(link)
            }
            Keys.onMenuPressed: row.menuRequested(bubble, body.x, body.y + body.height)
            HoverHandler {
                cursorShape: body.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }
        // The text's natural width on one line, for the bubble to fit it.
        Text {
            id: measure
            visible: false
            text: body.text
            textFormat: body.textFormat === TextEdit.RichText ? Text.RichText : Text.PlainText
            font: body.font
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
                id: timeText
                objectName: "messageTime"
                text: row.time
                font.pixelSize: 11
                color: row.outgoing ? row.textColor : Theme.onSurfaceVariant
                opacity: row.outgoing ? 0.7 : 1
                HoverHandler { id: timeHover }
                // The full date and time on hover.
                ToolTip.visible: timeHover.hovered
                ToolTip.text: row.fullTime
            }
            StatusIcon {
                visible: row.outgoing
                status: row.status
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}

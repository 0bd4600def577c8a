import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// One row of the chat list.
ItemDelegate {
    id: tile
    required property string chatId
    required property string name
    required property string initial
    required property string chatType
    required property string lastMessage
    required property bool lastMessageEncrypted
    required property bool lastMessageOwn
    required property string lastMessageTime
    readonly property string preview: lastMessageEncrypted ? S.encryptedMessagePreview
                                    : lastMessage === "" ? ""
                                    : lastMessageOwn ? S.t("youPrefix").arg(lastMessage)
                                    : lastMessage
    required property int unreadCount
    required property bool pinned
    required property bool muted
    required property bool online
    required property string avatarPath
    signal openRequested()
    // The context menu, to be opened at (x, y) of `item`.
    signal menuRequested(Item item, real x, real y)

    height: 72
    Accessible.name: name
    Accessible.description: lastMessageTime !== "" && preview !== "" ? preview + ", " + lastMessageTime : preview
    onClicked: openRequested()
    onPressAndHold: menuRequested(ApplicationWindow.window.contentItem, 0, 0)

    // The right button opens the menu where the pointer is; the area takes
    // the press, so the tile itself never sees it and does not open the chat.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: (mouse) => tile.menuRequested(tile, mouse.x, mouse.y)
    }
    Keys.onMenuPressed: menuRequested(tile, 0, tile.height)

    contentItem: RowLayout {
        spacing: 14
        Item {
            implicitWidth: 48
            implicitHeight: 48
            Avatar {
                anchors.fill: parent
                initial: tile.initial
                imagePath: tile.avatarPath
                fill: tile.chatType === "group" ? Theme.tertiary
                    : tile.chatType === "channel" ? Theme.error : Theme.primary
            }
            Rectangle {
                visible: tile.online
                width: 16
                height: 16
                radius: 8
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                color: Theme.tertiary
                border.width: 2
                border.color: Theme.surface
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    visible: tile.pinned
                    text: "📌"
                    font.pixelSize: 12
                }
                Label {
                    Layout.fillWidth: true
                    text: tile.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 16
                    font.weight: tile.unreadCount > 0 ? Font.DemiBold : Font.Normal
                    horizontalAlignment: Text.AlignLeft
                }
                Text {
                    objectName: "mutedMark"
                    visible: tile.muted
                    text: "🔕"
                    font.pixelSize: 12
                    Accessible.role: Accessible.StaticText
                    Accessible.name: S.t("chatMuted")
                }
                Label {
                    objectName: "tileTime"
                    visible: text !== ""
                    text: tile.lastMessageTime
                    font.pixelSize: 12
                    color: tile.unreadCount > 0 ? Theme.primary : Theme.onSurfaceVariant
                }
            }
            Label {
                // Without a message yet, the name alone is centred in the row.
                visible: tile.preview !== ""
                Layout.fillWidth: true
                text: tile.preview
                elide: Text.ElideRight
                maximumLineCount: 1
                color: tile.unreadCount > 0 ? Theme.onSurface : Theme.onSurfaceVariant
                horizontalAlignment: Text.AlignLeft
            }
        }
        Rectangle {
            visible: tile.unreadCount > 0
            implicitWidth: Math.max(24, badge.implicitWidth + 14)
            implicitHeight: 24
            radius: 12
            // A muted chat's count is shown quieter.
            color: tile.muted ? Theme.onSurfaceVariant : Theme.primary
            Text {
                id: badge
                anchors.centerIn: parent
                text: tile.unreadCount
                color: Theme.onPrimary
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
        }
    }
}

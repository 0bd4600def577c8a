import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The settings screen's profile: the avatar (a tap picks another picture),
// the name, the ID line, the E2E label and the relay connection.
RowLayout {
    id: header
    signal changeAvatar()
    spacing: 16

    AbstractButton {
        id: avatarButton
        objectName: "avatarButton"
        implicitWidth: 64
        implicitHeight: 64
        Layout.alignment: Qt.AlignVCenter
        Accessible.role: Accessible.Button
        Accessible.name: S.changeAvatar
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: S.changeAvatar
        onClicked: header.changeAvatar()
        contentItem: Item {
            Avatar {
                anchors.fill: parent
                initial: Settings.profileInitial
                textColor: "white"
                imagePath: Settings.avatarUrl.toString() !== "" ? Settings.avatarPath : ""
                imageMissing: Settings.avatarMissing
            }
            Rectangle {
                width: 24
                height: 24
                radius: 12
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                color: Theme.primary
                border.width: 2
                border.color: Theme.surface
                Text {
                    anchors.centerIn: parent
                    text: "📷"
                    font.pixelSize: 11
                    color: "white"
                }
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Label {
            objectName: "profileName"
            Layout.fillWidth: true
            text: Settings.profileName
            font.pixelSize: 20
            font.weight: Font.Bold
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
            Accessible.name: text
        }
        Label {
            objectName: "profileId"
            Layout.fillWidth: true
            text: Settings.profileIdLine
            font.pixelSize: 13
            color: Theme.onSurfaceVariant
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
            Accessible.name: text
        }
        RowLayout {
            spacing: 8
            Rectangle {
                implicitWidth: e2eLabel.implicitWidth + 12
                implicitHeight: e2eLabel.implicitHeight + 4
                radius: 6
                color: Theme.tertiaryContainer
                Label {
                    id: e2eLabel
                    anchors.centerIn: parent
                    text: S.e2eActive
                    color: Theme.onTertiaryContainer
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    Accessible.name: text
                }
            }
            WifiIcon {
                implicitWidth: 16
                implicitHeight: 16
                connected: Chats.connected
                Accessible.ignored: true
            }
            Label {
                objectName: "connectionState"
                text: Chats.connected ? S.relayStatus : S.offline
                color: Chats.connected ? Theme.tertiary : Theme.error
                font.pixelSize: 11
                Accessible.name: text
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The bottom sheet of the floating button.
Drawer {
    id: sheet
    signal newChat()
    signal newGroup()
    edge: Qt.BottomEdge
    Overlay.modal: Scrim {}
    width: parent ? parent.width : 400
    height: column.implicitHeight + 24
    background: Rectangle {
        color: Theme.surfaceContainerLow
        radius: 16
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
    }
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 12
        spacing: 0
        ItemDelegate {
            Layout.fillWidth: true
            text: "👤  " + S.newChat
            Accessible.name: S.newChat
            onClicked: {
                sheet.close()
                sheet.newChat()
            }
        }
        ItemDelegate {
            Layout.fillWidth: true
            text: "👥  " + S.newGroup
            Accessible.name: S.newGroup
            onClicked: {
                sheet.close()
                sheet.newGroup()
            }
        }
    }
}

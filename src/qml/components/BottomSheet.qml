import QtQuick
import QtQuick.Controls
import Corvane

// A modal panel that slides up from the bottom edge; a tap outside it or
// Escape closes it. `content` sets what it holds; its height follows that,
// up to `maxHeight`.
Drawer {
    id: sheet
    property real maxHeight: parent ? parent.height * 0.9 : 600
    default property alias content: holder.data
    edge: Qt.BottomEdge
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Scrim {}
    width: parent ? parent.width : 400
    height: Math.min(holder.childrenRect.height + 28, maxHeight)
    background: Rectangle {
        color: Theme.surfaceContainerLow
        radius: 16
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 8
            width: 32
            height: 4
            radius: 2
            color: Theme.outlineVariant
        }
    }
    Item {
        id: holder
        anchors.fill: parent
        anchors.topMargin: 20
    }
}

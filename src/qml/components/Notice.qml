import QtQuick
import QtQuick.Controls
import Corvane

// A short notice at the bottom of the window.
Popup {
    id: notice
    objectName: "notice"
    property alias text: label.text
    function show(message) {
        label.text = message
        open()
        timer.restart()
    }
    parent: Overlay.overlay
    x: (parent.width - width) / 2
    y: parent.height - height - 24
    width: Math.min(parent.width - 32, Math.max(label.implicitWidth + 32, 240))
    padding: 14
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        radius: 8
        color: Theme.dark ? Theme.surfaceContainerHighest : "#313033"
    }
    contentItem: Label {
        id: label
        wrapMode: Text.Wrap
        color: Theme.dark ? Theme.onSurface : "#F4EFF4"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Timer { id: timer; interval: 3500; onTriggered: notice.close() }
}

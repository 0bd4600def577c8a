import QtQuick
import QtQuick.Controls
import Corvane

// Under a message that could not be sent: send it again, or delete it.
Row {
    signal retry()
    signal remove()
    spacing: 4
    Button {
        objectName: "retryButton"
        flat: true
        text: S.retry
        Accessible.name: text
        Accessible.role: Accessible.Button
        font.pixelSize: 12
        onClicked: parent.retry()
    }
    Button {
        objectName: "deleteMessageButton"
        flat: true
        text: S.t("deleteMessage")
        Accessible.name: text
        Accessible.role: Accessible.Button
        font.pixelSize: 12
        onClicked: parent.remove()
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

Item {
    id: empty
    property bool searching: false
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 10
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: empty.searching ? "🔍" : "💬"
            font.pixelSize: 56
            opacity: 0.6
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: S.noChats
            font.pixelSize: 18
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: S.noChatsHint
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
    }
}

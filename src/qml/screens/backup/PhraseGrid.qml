import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The 12 words in 3 columns, each as "position. word", or bullets while hidden.
GridLayout {
    id: grid
    property var words: []
    property bool shown: false
    columns: 3
    columnSpacing: 8
    rowSpacing: 8
    Repeater {
        model: 12
        delegate: Rectangle {
            required property int index
            readonly property string text: (index + 1) + ". " + (grid.shown ? (grid.words[index] || "") : "••••••••")
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            implicitHeight: Math.max(36, width / 2.5)
            radius: 8
            color: Theme.surfaceContainerLow
            border.width: 1
            border.color: Theme.outlineVariant
            Label {
                objectName: "phraseWord" + (index + 1)
                anchors.centerIn: parent
                width: parent.width - 8
                text: parent.text
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                font.family: "monospace"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: grid.shown ? Theme.onSurface : Theme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A settings section: its title in the primary colour above its rows.
ColumnLayout {
    id: section
    property string title
    default property alias rows: body.data
    spacing: 0
    Layout.fillWidth: true
    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 12
        Layout.bottomMargin: 4
        text: section.title
        color: Theme.primary
        font.pixelSize: 13
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignLeft
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        spacing: 0
    }
}

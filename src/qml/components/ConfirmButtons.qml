import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A dialog's footer: a plain dismissing button before a filled acting one.
RowLayout {
    id: row
    property string dismissText
    property string actText
    property string actGlyph
    property bool actEnabled: true
    signal dismissed()
    signal acted()
    spacing: 8
    Item { Layout.fillWidth: true }
    Button {
        objectName: "dismissButton"
        text: row.dismissText
        flat: true
        Accessible.name: text
        onClicked: row.dismissed()
    }
    FilledButton {
        objectName: "actButton"
        text: (row.actGlyph !== "" ? row.actGlyph + "  " : "") + row.actText
        enabled: row.actEnabled
        Accessible.name: row.actText
        onClicked: row.acted()
    }
    Item { implicitWidth: 16 }
}

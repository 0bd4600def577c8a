import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A settings row: icon, title, optional subtitle, and at the end either a
// switch (which alone acts: the row is then no button of its own) or a
// chevron (the whole row is a button).
AbstractButton {
    id: tile
    property string glyph
    property string title
    property string subtitle
    property color accent: Theme.onSurfaceVariant
    property color titleColor: Theme.onSurface
    property bool hasSwitch: false
    property bool checkedValue: false
    property bool chevron: !hasSwitch
    signal switched(bool value)
    Layout.fillWidth: true
    leftPadding: 16
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(56, implicitContentHeight + topPadding + bottomPadding)
    hoverEnabled: !hasSwitch
    focusPolicy: hasSwitch ? Qt.NoFocus : Qt.StrongFocus
    Accessible.ignored: hasSwitch
    Accessible.name: title
    Accessible.description: subtitle
    background: Rectangle {
        color: tile.hasSwitch ? "transparent"
            : tile.down ? Theme.surfaceContainerHigh
            : tile.hovered || tile.visualFocus ? Theme.surfaceContainer : "transparent"
    }
    contentItem: RowLayout {
        spacing: 16
        Text {
            text: tile.glyph
            font.pixelSize: 20
            color: tile.accent
            Layout.preferredWidth: 24
            horizontalAlignment: Text.AlignHCenter
            Accessible.ignored: true
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: tile.title
                color: tile.titleColor
                font.pixelSize: 15
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }
            Label {
                Layout.fillWidth: true
                visible: tile.subtitle !== ""
                text: tile.subtitle
                color: Theme.onSurfaceVariant
                font.pixelSize: 13
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }
        }
        Switch {
            id: toggle
            visible: tile.hasSwitch
            checked: tile.checkedValue
            Accessible.ignored: !tile.hasSwitch
            Accessible.name: tile.title
            Accessible.description: tile.subtitle
            onToggled: {
                tile.switched(checked)
                // The store decides what it shows from now on.
                checked = Qt.binding(() => tile.checkedValue)
            }
        }
        Text {
            visible: tile.chevron
            // One glyph for both directions: "›" is mirrored by the text
            // layout itself in a right-to-left row (choosing "‹" there
            // mirrored it back to point right).
            text: "›"
            font.pixelSize: 22
            color: Theme.onSurfaceVariant
            Accessible.ignored: true
        }
    }
}

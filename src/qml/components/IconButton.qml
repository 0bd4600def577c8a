import QtQuick
import QtQuick.Controls
import Corvane

// A button showing one symbol; its tooltip is also its accessible name.
ToolButton {
    id: control
    property string glyph
    property string tip
    property color glyphColor: Theme.onSurfaceVariant
    property int glyphSize: 20
    Accessible.name: tip
    Accessible.role: Accessible.Button
    // Hidden once clicked (a menu or notice it opened is not covered) until
    // the pointer leaves the button.
    property bool tipDismissed: false
    ToolTip.visible: hovered && !tipDismissed && tip.length > 0
    ToolTip.delay: 600
    ToolTip.text: tip
    onHoveredChanged: if (!hovered) tipDismissed = false
    Connections {
        target: control
        function onPressed() { control.tipDismissed = true }
    }
    contentItem: Text {
        text: control.glyph
        font.pixelSize: control.glyphSize
        color: control.enabled ? control.glyphColor : Theme.outline
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}

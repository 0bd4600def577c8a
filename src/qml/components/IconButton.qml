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
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.delay: 600
    ToolTip.text: tip
    contentItem: Text {
        text: control.glyph
        font.pixelSize: control.glyphSize
        color: control.enabled ? control.glyphColor : Theme.outline
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// A filled button: the primary colour with its on-primary text, in both
// schemes (the style's own highlighted text is white, which the light primary
// of the dark scheme does not carry).
Button {
    id: control
    highlighted: true
    Material.accent: Theme.primary
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? Theme.onPrimary : Theme.onSurfaceVariant
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}

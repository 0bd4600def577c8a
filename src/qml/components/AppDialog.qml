import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// A modal dialog centred over the window, over a scrim, raised on the
// dialog colour role so it stands apart from the window in both themes.
Dialog {
    modal: true
    Overlay.modal: Scrim {}
    anchors.centerIn: Overlay.overlay
    Material.background: Theme.surfaceContainerHigh
}

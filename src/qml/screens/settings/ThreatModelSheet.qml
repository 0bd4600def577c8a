import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The threat model: a tall sheet that opens at 0.7 of the window's height
// and can be dragged by its handle between 0.4 and 0.95; its content scrolls.
Drawer {
    id: sheet
    property real fraction: 0.7
    readonly property real available: parent ? parent.height : 600
    edge: Qt.BottomEdge
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Scrim {}
    width: parent ? parent.width : 400
    height: available * fraction
    onAboutToShow: fraction = 0.7
    background: Rectangle {
        color: Theme.surfaceContainerLow
        radius: 16
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
    }
    // The handle: dragging it sets the height.
    Item {
        id: handle
        objectName: "threatSheetHandle"
        width: parent.width
        height: 24
        Rectangle {
            anchors.centerIn: parent
            width: 32
            height: 4
            radius: 2
            color: Theme.outlineVariant
        }
        DragHandler {
            target: null
            yAxis.enabled: true
            xAxis.enabled: false
            property real startFraction: 0.7
            onActiveChanged: if (active) startFraction = sheet.fraction
            onTranslationChanged: {
                const next = startFraction - translation.y / sheet.available
                sheet.fraction = Math.max(0.4, Math.min(0.95, next))
            }
        }
    }
    Flickable {
        id: flick
        anchors.fill: parent
        anchors.topMargin: 24
        contentHeight: column.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            x: 20
            width: flick.width - 40
            spacing: 18
            Label {
                Layout.fillWidth: true
                text: S.threatModel
                font.pixelSize: 22
                font.weight: Font.Bold
                horizontalAlignment: Text.AlignLeft
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ThreatItem { title: S.threatModelServer; impact: S.threatImpactLow; description: S.serverCompromiseDesc }
            ThreatItem { title: S.threatModelMitm; impact: S.threatImpactMedium; description: S.mitmAttackDesc }
            ThreatItem { title: S.threatModelMetadata; impact: S.threatImpactMedium; description: S.metadataAnalysisDesc }
            ThreatItem { title: S.threatModelQuantum; impact: S.threatImpactHigh; description: S.quantumComputerDesc }
        }
    }
}

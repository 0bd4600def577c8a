import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// Shows the contact read from an invite or contact string before adding it.
AppDialog {
    id: dialog
    property string contactName
    property string contactKey
    property string shortKey
    signal declined()
    closePolicy: Popup.CloseOnEscape
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 440, 460)
    header: RowLayout {
        spacing: 8
        Item { implicitWidth: 16 }
        Label { text: "👤"; font.pixelSize: 20; Layout.topMargin: 20 }
        Label {
            text: S.addContact
            font.pixelSize: 20
            Layout.topMargin: 20
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
        Item { implicitWidth: 16 }
    }
    ColumnLayout {
        width: parent.width
        spacing: 6
        Label { text: S.contactName; font.pixelSize: 12; color: Theme.onSurfaceVariant }
        Label {
            Layout.fillWidth: true
            text: dialog.contactName
            font.pixelSize: 16
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        Label { text: S.publicKey; font.pixelSize: 12; color: Theme.onSurfaceVariant; Layout.topMargin: 6 }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: keyLabel.implicitHeight + 16
            radius: 8
            color: Theme.surfaceContainerHighest
            Label {
                id: keyLabel
                anchors.fill: parent
                anchors.margins: 8
                text: dialog.shortKey
                font.family: "monospace"
                font.pixelSize: 12
                horizontalAlignment: Text.AlignLeft
                LayoutMirroring.enabled: false
            }
        }
    }
    footer: ConfirmButtons {
        dismissText: S.no
        actText: S.create
        actGlyph: "+"
        onDismissed: {
            dialog.close()
            dialog.declined()
        }
        onActed: {
            dialog.close()
            dialog.accepted()
        }
    }
}

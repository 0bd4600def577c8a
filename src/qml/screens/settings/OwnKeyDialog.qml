import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The own public key, read once when the dialog opens, with Copy.
AppDialog {
    id: dialog
    property string key: ""
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 480, 520)
    title: S.publicKey
    onAboutToShow: key = Account.publicKey
    ColumnLayout {
        width: parent.width
        spacing: 10
        Label {
            Layout.fillWidth: true
            text: S.shareKey
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: keyText.implicitHeight + 20
            radius: 8
            color: Theme.surfaceContainerHighest
            TextEdit {
                id: keyText
                objectName: "ownKeyText"
                anchors.fill: parent
                anchors.margins: 10
                text: dialog.key !== "" ? dialog.key : S.notGenerated
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                color: Theme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Label {
            Layout.fillWidth: true
            text: S.compareKeys
            font.pixelSize: 13
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
    }
    footer: ConfirmButtons {
        dismissText: S.close
        actText: S.copy
        actGlyph: "⧉"
        actEnabled: dialog.key !== ""
        onDismissed: dialog.close()
        onActed: {
            if (dialog.key === "")
                return
            Clipboard.setText(dialog.key)
            ApplicationWindow.window.showNotice(S.keyCopied)
        }
    }
}

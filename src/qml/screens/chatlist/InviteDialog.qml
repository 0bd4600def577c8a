import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

AppDialog {
    id: dialog
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 480, 520)
    header: RowLayout {
        spacing: 8
        Item { implicitWidth: 16 }
        Label { text: "👤"; font.pixelSize: 20; Layout.topMargin: 20; color: Theme.primary }
        Label {
            text: S.invite
            font.pixelSize: 20
            Layout.topMargin: 20
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
        Item { implicitWidth: 16 }
    }
    ColumnLayout {
        width: parent.width
        spacing: 10
        Label {
            Layout.fillWidth: true
            text: S.shareKey
            font.pixelSize: 13
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: inviteText.implicitHeight + 20
            radius: 8
            color: Theme.surfaceContainerHighest
            TextEdit {
                id: inviteText
                anchors.fill: parent
                anchors.margins: 10
                text: Account.inviteString
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 11
                color: Theme.onSurface
                Accessible.role: Accessible.EditableText
                Accessible.name: S.invite
            }
        }
    }
    footer: ConfirmButtons {
        dismissText: S.close
        actText: S.copy
        actGlyph: "⧉"
        onDismissed: dialog.close()
        onActed: {
            Clipboard.setText(Account.inviteString)
            dialog.close()
            ApplicationWindow.window.showNotice(S.copiedToClipboard)
        }
    }
}

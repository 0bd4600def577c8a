import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// Asks before the account is erased.
AppDialog {
    id: dialog
    signal confirmed()
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 400, 400)
    title: S.resetAccount
    Label {
        width: parent.width
        text: S.resetConfirm
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }
    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.reset
        onDismissed: dialog.close()
        onActed: {
            dialog.close()
            dialog.confirmed()
        }
    }
}

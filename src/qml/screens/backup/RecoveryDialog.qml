import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The words and optional password of a recovery. On Recover the fields are
// emptied and the recovery runs; a failure is told in a notice, words of
// another account ask before they replace it, and success goes back to the
// window's first page (the chat list).
AppDialog {
    id: dialog
    // This dialog started the recovery that Backup reports on.
    property bool awaiting: false
    // The question whether to replace another account is open.
    readonly property bool asking: replaceDialog.visible
    // The window, as the dialog knows it: the handlers below belong to a
    // Connections object, which has no window of its own to ask.
    readonly property var appWindow: ApplicationWindow.window
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 480, 480)
    title: S.recoverAccount
    onAboutToShow: wordsField.forceActiveFocus()

    function submit() {
        const words = wordsField.text.trim()
        const password = passwordField.text
        wordsField.clear()
        passwordField.clear()
        close()
        awaiting = true
        Backup.recover(words, password)
    }

    ColumnLayout {
        width: parent.width
        spacing: 10
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(64, Math.min(wordsField.implicitHeight, 96))
            TextArea {
                id: wordsField
                objectName: "recoveryWords"
                placeholderText: S.wordsPlaceholder
                wrapMode: TextEdit.Wrap
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                Accessible.name: S.wordsPlaceholder
                Keys.onReturnPressed: event => event.accepted = true
            }
        }
        TextField {
            id: passwordField
            objectName: "recoveryPassword"
            Layout.fillWidth: true
            placeholderText: S.passwordOptional
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhSensitiveData | Qt.ImhHiddenText
            Accessible.name: S.passwordOptional
            onAccepted: dialog.submit()
        }
    }
    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.recover
        onDismissed: {
            wordsField.clear()
            passwordField.clear()
            dialog.close()
        }
        onActed: dialog.submit()
    }

    Connections {
        target: Backup
        enabled: dialog.awaiting
        function onFailed(message) {
            dialog.awaiting = false
            dialog.appWindow.showNotice(message)
        }
        function onReplaceAsked(question) {
            replaceDialog.question = question
            replaceDialog.open()
        }
        function onRecovered() {
            dialog.awaiting = false
            dialog.appWindow.backToRoot()
        }
    }

    AppDialog {
        id: replaceDialog
        objectName: "replaceAccountDialog"
        property string question
        parent: Overlay.overlay
        width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 420, 420)
        title: S.recoverAccount
        closePolicy: Popup.CloseOnEscape
        onRejected: {
            Backup.keepAccount()
            dialog.awaiting = false
        }
        Label {
            width: parent.width
            text: replaceDialog.question
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        footer: ConfirmButtons {
            dismissText: S.cancel
            actText: S.replaceAccount
            onDismissed: replaceDialog.reject()
            onActed: {
                replaceDialog.close()
                Backup.replaceAccount()
            }
        }
    }
}

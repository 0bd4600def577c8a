import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The recovery phrase behind bullets, copy, the twelve check boxes that
// allow the confirmation, and recovery from a phrase.
Page {
    id: page
    objectName: "backupScreen"
    readonly property bool rtl: S.languageCode === "ar"
    property bool wordsShown: false
    property var ticked: [false, false, false, false, false, false, false, false, false, false, false, false]
    readonly property bool allTicked: ticked.every(t => t)
    readonly property bool popupOpen: confirmDialog.visible || recoveryDialog.visible || recoveryDialog.asking
    background: Rectangle { color: Theme.surface }

    Component.onCompleted: Backup.showPhrase()
    Component.onDestruction: Backup.forgetPhrase()

    function setTicked(index, value) {
        const next = ticked.slice()
        next[index] = value
        ticked = next
    }

    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            IconButton {
                glyph: page.rtl ? "→" : "←"
                tip: S.t("back")
                onClicked: ApplicationWindow.window.closePage()
            }
            Label {
                Layout.fillWidth: true
                text: S.backup
                font.pixelSize: 20
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        // Never wider than the page: no horizontal bar, whose unseen strip along
        // the bottom would take the clicks meant for a row there.
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, 640)
            x: (scroll.availableWidth - width) / 2
            spacing: 12

            Item { Layout.preferredHeight: 4 }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: warningRow.implicitHeight + 24
                radius: 12
                color: Theme.errorContainer
                RowLayout {
                    id: warningRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 12
                    Text {
                        text: "⚠"
                        font.pixelSize: 24
                        color: "#FFB300"
                        Layout.alignment: Qt.AlignTop
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            Layout.fillWidth: true
                            text: S.backupWarning
                            font.weight: Font.Bold
                            color: Theme.onErrorContainer
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignLeft
                        }
                        Label {
                            Layout.fillWidth: true
                            text: S.backupWarningText
                            font.pixelSize: 13
                            color: Theme.onErrorContainer
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                text: S.yourRecoveryPhrase
                font.pixelSize: 16
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }

            // No words to show: why, in place of a spinner that never ends.
            Label {
                objectName: "phraseProblem"
                Layout.fillWidth: true
                visible: Backup.problem !== ""
                text: Backup.problem
                color: Theme.error
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: Backup.problem === "" && Backup.words.length === 0
                running: visible
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: Backup.words.length > 0
                spacing: 12

                PhraseGrid {
                    objectName: "phraseGrid"
                    Layout.fillWidth: true
                    words: Backup.words
                    shown: page.wordsShown
                }
                RowLayout {
                    spacing: 8
                    IconButton {
                        objectName: "revealButton"
                        glyph: page.wordsShown ? "🙈" : "👁"
                        tip: page.wordsShown ? S.hideWords : S.showWords
                        onClicked: page.wordsShown = !page.wordsShown
                    }
                    Button {
                        objectName: "copyPhraseButton"
                        flat: true
                        text: "⧉  " + S.copy
                        Accessible.name: S.copy
                        onClicked: {
                            Backup.copyPhrase()
                            ApplicationWindow.window.showNotice(S.copiedToClipboard)
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: S.markSaved
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                }
                Repeater {
                    model: 12
                    delegate: CheckBox {
                        required property int index
                        objectName: "savedBox" + (index + 1)
                        // As wide as box and word: a full-width box puts the
                        // (left-to-right) word at the far side from its box
                        // in a right-to-left layout.
                        Layout.fillWidth: false
                        topPadding: 2
                        bottomPadding: 2
                        text: (index + 1) + ". " + (page.wordsShown ? (Backup.words[index] || "") : "••••••••")
                        font.family: "monospace"
                        checked: page.ticked[index]
                        Accessible.name: text
                        onToggled: page.setTicked(index, checked)
                        background: Rectangle {
                            radius: 12
                            color: parent.hovered ? Theme.surfaceContainer : "transparent"
                        }
                    }
                }
                FilledButton {
                    objectName: "confirmBackupButton"
                    Layout.fillWidth: true
                    text: S.confirmBackup
                    enabled: page.allTicked
                    Accessible.name: text
                    onClicked: confirmDialog.open()
                }
            }

            MenuSeparator { Layout.fillWidth: true }
            Label {
                Layout.fillWidth: true
                text: S.recoverAccount
                font.pixelSize: 16
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }
            Label {
                Layout.fillWidth: true
                text: S.recoverHint
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }
            Button {
                objectName: "recoverFromPhraseButton"
                Layout.fillWidth: true
                text: "↺  " + S.recoverFromPhrase
                enabled: !Backup.busy
                Accessible.name: S.recoverFromPhrase
                onClicked: recoveryDialog.open()
                background: Rectangle {
                    implicitHeight: 40
                    radius: 20
                    color: parent.down ? Theme.surfaceContainerHigh : parent.hovered ? Theme.surfaceContainer : "transparent"
                    border.width: 1
                    border.color: Theme.outline
                }
            }
            Item { Layout.preferredHeight: 16 }
        }
    }

    AppDialog {
        id: confirmDialog
        objectName: "confirmBackupDialog"
        width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 400, 400)
        title: S.confirmBackup
        Label {
            width: parent.width
            text: S.confirmBackupText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        footer: ConfirmButtons {
            dismissText: S.no
            actText: S.yesSaved
            onDismissed: confirmDialog.close()
            onActed: {
                confirmDialog.close()
                ApplicationWindow.window.showNotice(S.backupConfirmed)
            }
        }
    }
    RecoveryDialog { id: recoveryDialog; objectName: "recoveryDialog" }
}

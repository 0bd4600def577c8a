import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Corvane

// The settings: profile, security, privacy, chat and about sections, log
// out and reset. Every value comes from the stores through Settings,
// Account and Chats.
Page {
    id: page
    objectName: "settingsScreen"
    readonly property bool rtl: S.languageCode === "ar"
    // Escape closes the open dialog or sheet first, the page only after.
    readonly property bool popupOpen: ownKeyDialog.visible || autoDeleteDialog.visible
        || notificationsSheet.visible || languageSheet.visible || sendModeSheet.visible
        || threatSheet.visible || resetDialog.visible || avatarDialog.visible
    background: Rectangle { color: Theme.surface }

    function pickAvatar(file) {
        const problem = Settings.setAvatar(file)
        if (problem !== "")
            ApplicationWindow.window.showNotice(problem)
    }

    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: "settingsBack"
                glyph: page.rtl ? "→" : "←"
                tip: S.t("back")
                onClicked: ApplicationWindow.window.closePage()
            }
            Label {
                Layout.fillWidth: true
                text: S.settings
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
            // Clear of the vertical bar, which is drawn over the content's
            // edge (the left one from right to left) and hid the chevrons.
            readonly property real barWidth: scroll.ScrollBar.vertical.width
            x: page.rtl ? barWidth : 0
            width: scroll.availableWidth - barWidth
            spacing: 0

            ProfileHeader {
                Layout.fillWidth: true
                Layout.margins: 16
                onChangeAvatar: avatarDialog.open()
            }
            MenuSeparator { Layout.fillWidth: true }

            SettingSection {
                title: S.security
                SettingTile {
                    objectName: "keyRow"
                    glyph: "🔒"
                    title: S.publicKey
                    subtitle: Settings.publicKeySubtitle
                    onClicked: ownKeyDialog.open()
                }
                SettingTile {
                    objectName: "autoDeleteRow"
                    glyph: "⏱"
                    title: S.autoDeleteMessages
                    subtitle: Settings.autoDeleteSubtitle
                    onClicked: autoDeleteDialog.open()
                }
                SettingTile {
                    objectName: "backupRow"
                    glyph: "🗝"
                    title: S.backup
                    subtitle: S.backupSubtitle
                    onClicked: ApplicationWindow.window.openBackup()
                }
            }
            MenuSeparator { Layout.fillWidth: true }

            SettingSection {
                title: S.privacy
                SettingTile {
                    objectName: "torRow"
                    glyph: "🕶"
                    title: S.torMode
                    subtitle: S.torSubtitle
                    hasSwitch: true
                    checkedValue: Settings.torEnabled
                    onSwitched: value => Settings.setTorEnabled(value)
                }
                SettingTile {
                    objectName: "p2pRow"
                    glyph: "⇄"
                    title: S.p2pMode
                    // Switched and kept, but no direct connection is made yet.
                    subtitle: S.p2pSubtitle + " · " + S.inDevelopment
                    hasSwitch: true
                    checkedValue: Settings.p2pEnabled
                    onSwitched: value => Settings.setP2pEnabled(value)
                }
            }
            MenuSeparator { Layout.fillWidth: true }

            SettingSection {
                title: S.chat
                SettingTile {
                    objectName: "notificationsRow"
                    glyph: "🔔"
                    title: S.notifications
                    onClicked: notificationsSheet.open()
                }
                SettingTile {
                    objectName: "languageRow"
                    glyph: "🌐"
                    title: S.language
                    subtitle: Settings.languageName
                    onClicked: languageSheet.open()
                }
                SettingTile {
                    objectName: "sendModeRow"
                    glyph: "➤"
                    title: S.sendMode
                    subtitle: Settings.sendMode === "ctrlEnter" ? S.sendModeCtrlEnter : S.sendModeEnter
                    onClicked: sendModeSheet.open()
                }
            }
            MenuSeparator { Layout.fillWidth: true }

            SettingSection {
                title: S.about
                SettingTile {
                    objectName: "versionRow"
                    glyph: "</>"
                    title: S.version
                    subtitle: Qt.application.version !== "" ? Qt.application.version : "..."
                    chevron: false
                    // The outcome shows in the update banner on the chat list.
                    onClicked: Updates.checkForUpdates()
                }
                SettingTile {
                    objectName: "threatModelRow"
                    glyph: "🛡"
                    title: S.threatModel
                    subtitle: S.threatModelSubtitle
                    onClicked: threatSheet.open()
                }
                SettingTile {
                    objectName: "logoutRow"
                    glyph: "⎋"
                    title: S.logout
                    accent: Theme.error
                    titleColor: Theme.error
                    chevron: false
                    onClicked: Settings.logout()
                }
                SettingTile {
                    objectName: "resetRow"
                    glyph: "↻"
                    title: S.resetAccount
                    subtitle: S.resetAccountSubtitle
                    accent: Theme.error
                    titleColor: Theme.error
                    chevron: false
                    onClicked: resetDialog.open()
                }
            }
            Item { Layout.preferredHeight: 24 }
        }
    }

    OwnKeyDialog { id: ownKeyDialog; objectName: "ownKeyDialog" }
    AutoDeleteDialog { id: autoDeleteDialog; objectName: "autoDeleteDialog" }
    NotificationsSheet { id: notificationsSheet; objectName: "notificationsSheet" }
    LanguageSheet { id: languageSheet; objectName: "languageSheet" }
    SendModeSheet { id: sendModeSheet; objectName: "sendModeSheet" }
    ThreatModelSheet { id: threatSheet; objectName: "threatSheet" }
    ResetDialog {
        id: resetDialog
        objectName: "resetDialog"
        onConfirmed: {
            Settings.logout()
            ApplicationWindow.window.closePage()
        }
    }
    FileDialog {
        id: avatarDialog
        title: S.changeAvatar
        nameFilters: ["*.png *.jpg *.jpeg *.gif *.bmp *.webp *.svg", "*"]
        onAccepted: page.pickAvatar(selectedFile)
    }
}

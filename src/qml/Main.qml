import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

ApplicationWindow {
    id: window
    width: 960
    height: 680
    minimumWidth: 360
    minimumHeight: 480
    // Shown once the stored account has been read (a few milliseconds), so
    // the first frame is already the right screen; a slow read (a locked
    // key store) shows the start view after a moment instead.
    visible: Account.loaded || slowStart.triggered
    title: Chats.windowTitle

    Timer {
        id: slowStart
        property bool triggered: false
        interval: 300
        running: true
        onTriggered: triggered = true
    }

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface
    color: Theme.surface
    Behavior on color { ColorAnimation { duration: 200 } }

    LayoutMirroring.enabled: S.languageCode === "ar"
    LayoutMirroring.childrenInherit: true

    function showNotice(text) { notice.show(text) }

    function openConversation(chatId) {
        Chats.markRead(chatId)
        stack.push(conversationPage, { chatId: chatId })
    }

    function openVerification(properties) {
        stack.push(verificationPage, properties)
    }

    function closePage() {
        if (stack.depth > 1)
            stack.pop()
    }

    function openSettings() { stack.push(settingsPage) }
    function openBackup() { stack.push(backupPage) }
    // Every page above the first one closes.
    function backToRoot() { stack.pop(null) }

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: AuthGate {}
    }

    Component { id: conversationPage; ConversationScreen {} }
    Component { id: verificationPage; VerificationScreen {} }
    Component { id: settingsPage; SettingsScreen {} }
    Component { id: backupPage; BackupScreen {} }

    Shortcut {
        sequences: [StandardKey.Cancel]
        // A page's open dialog or sheet takes Escape first.
        enabled: stack.depth > 1 && !(stack.currentItem && stack.currentItem.popupOpen === true)
        onActivated: window.closePage()
    }

    // A notification was clicked: the window comes up with that chat open.
    Connections {
        target: Chats
        function onOpenChatRequested(chatId) {
            window.show()
            window.raise()
            window.requestActivate()
            stack.pop(null)
            window.openConversation(chatId)
        }
    }

    // Going back to the account gate (a logout) closes every page above it.
    Connections {
        target: Account
        function onRegisteredChanged() {
            if (!Account.registered)
                stack.pop(null)
        }
    }

    Notice { id: notice }
}

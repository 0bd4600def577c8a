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

    // Wide enough for the chat list and the open conversation side by side;
    // narrower, they are pages one over the other.
    readonly property bool wide: width >= 800
    // The open conversation: in the pane beside the list, or the page over it.
    property string openChatId: ""

    // The message a search result asked for: the conversation scrolls to it
    // and marks it.
    property string openMessageId: ""
    function openSearchResult(chatId, messageId) {
        openMessageId = ""
        if (chatId !== openChatId || (!wide && stack.depth === 1))
            openConversation(chatId)
        openMessageId = messageId
    }

    function openConversation(chatId) {
        openMessageId = ""
        Chats.markRead(chatId)
        if (stack.depth > 1 && stack.currentItem.objectName === "conversationScreen")
            stack.pop(null, StackView.Immediate)
        openChatId = chatId
        if (!wide)
            stack.push(conversationPage, { chatId: chatId })
    }

    // The conversation moves between the pane and a page when the width
    // crosses the line.
    onWideChanged: {
        if (openChatId === "")
            return
        if (wide && stack.depth > 1 && stack.currentItem.objectName === "conversationScreen")
            stack.pop(null, StackView.Immediate)
        else if (!wide && stack.depth === 1)
            stack.push(conversationPage, { chatId: openChatId }, StackView.Immediate)
    }

    // Alt+Up, Alt+Down: the chat above or below the open one in the list.
    function moveChat(delta) {
        const list = Chats.chatList
        if (!Account.registered || list.count === 0)
            return
        const row = openChatId === "" ? (delta > 0 ? -1 : list.count) : list.rowOf(openChatId)
        const next = list.chatIdAt(Math.max(0, Math.min(list.count - 1, row + delta)))
        if (next === "" || next === openChatId)
            return
        if (stack.depth > 1)
            stack.pop(null, StackView.Immediate)
        openConversation(next)
    }

    function openVerification(properties) {
        stack.push(verificationPage, properties)
    }

    function closePage() {
        if (stack.depth > 1) {
            if (stack.currentItem.objectName === "conversationScreen")
                openChatId = ""
            stack.pop()
        } else if (openChatId !== "") {
            openChatId = ""
        }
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

    Component { id: conversationPage; ConversationScreen { objectName: "conversationScreen" } }
    Component { id: verificationPage; VerificationScreen {} }
    Component { id: settingsPage; SettingsScreen {} }
    Component { id: backupPage; BackupScreen {} }

    Shortcut {
        sequences: [StandardKey.Cancel]
        // A page's open dialog or sheet takes Escape first.
        enabled: (stack.depth > 1 || window.openChatId !== "")
                 && !(stack.currentItem && stack.currentItem.popupOpen === true)
        onActivated: window.closePage()
    }
    // Ctrl+K: the chat list's search. A text field takes Ctrl+K for itself
    // (delete to the end of the line), so the message field asks for it too.
    function focusSearch() {
        if (!Account.registered)
            return
        // Narrow, the list is the page under everything else.
        if (!window.wide)
            window.openChatId = ""
        if (stack.depth > 1)
            stack.pop(null, StackView.Immediate)
        stack.get(0).focusSearch()
    }
    Shortcut {
        sequence: "Ctrl+K"
        enabled: Account.registered
        onActivated: window.focusSearch()
    }
    Shortcut {
        sequence: "Alt+Up"
        enabled: Account.registered
        onActivated: window.moveChat(-1)
    }
    Shortcut {
        sequence: "Alt+Down"
        enabled: Account.registered
        onActivated: window.moveChat(1)
    }

    // A notification was clicked: the window comes up with that chat open.
    Connections {
        target: Chats
        function onOpenChatRequested(chatId) {
            window.show()
            window.raise()
            window.requestActivate()
            stack.pop(null, StackView.Immediate)
            window.openConversation(chatId)
        }
    }

    // Going back to the account gate (a logout) closes every page above it.
    Connections {
        target: Account
        function onRegisteredChanged() {
            if (!Account.registered) {
                window.openChatId = ""
                stack.pop(null)
            }
        }
    }

    Notice { id: notice }
}

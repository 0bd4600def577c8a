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
    visible: true
    title: "Corvane"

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

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: AuthGate {}
    }

    Component { id: conversationPage; ConversationScreen {} }
    Component { id: verificationPage; VerificationScreen {} }

    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: stack.depth > 1
        onActivated: window.closePage()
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

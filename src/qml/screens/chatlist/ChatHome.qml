import QtQuick
import QtQuick.Controls
import Corvane

// A registered user's home: the chat list, and on a wide window the open
// conversation beside it (narrower, the conversation is a page of its own).
Item {
    id: home
    objectName: "chatHome"
    readonly property var window: ApplicationWindow.window
    readonly property bool wide: window ? window.wide : false
    readonly property string openChatId: window ? window.openChatId : ""

    function focusSearch() { list.focusSearch() }

    ChatListScreen {
        id: list
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: home.wide ? Math.round(Math.min(380, Math.max(300, home.width * 0.34))) : home.width
        selectedChatId: home.wide ? home.openChatId : ""
    }

    Rectangle {
        visible: home.wide
        anchors { left: list.right; top: parent.top; bottom: parent.bottom }
        width: 1
        color: Theme.outlineVariant
    }

    // The pane makes a new conversation screen for each chat opened in it.
    StackView {
        id: pane
        objectName: "conversationPane"
        visible: home.wide
        anchors { left: list.right; leftMargin: 1; right: parent.right; top: parent.top; bottom: parent.bottom }
        Accessible.role: Accessible.Pane
        Accessible.name: S.appName
    }
    Component { id: conversation; ConversationScreen { objectName: "paneConversation"; showBack: false } }

    function showOpenChat() {
        if (home.wide && home.openChatId !== "")
            pane.replace(null, conversation, { chatId: home.openChatId }, StackView.Immediate)
        else
            pane.clear(StackView.Immediate)
    }
    onOpenChatIdChanged: showOpenChat()
    onWideChanged: showOpenChat()
    Component.onCompleted: showOpenChat()

    // Nothing open in the pane yet.
    Column {
        visible: home.wide && pane.depth === 0
        anchors.centerIn: pane
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "💬"
            font.pixelSize: 56
            color: Theme.onSurfaceVariant
            opacity: 0.6
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: S.appName
            color: Theme.onSurfaceVariant
        }
    }
}

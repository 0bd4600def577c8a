import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

Page {
    id: page
    property bool searchMode: false
    background: Rectangle { color: Theme.surface }

    Component.onCompleted: {
        Chats.goOnline()
        showHistoryDamage()
    }

    function showHistoryDamage() {
        if (Chats.historyDamagedAt !== "")
            ApplicationWindow.window.showNotice(S.historyDamaged.arg(Chats.historyDamagedAt))
    }

    Connections {
        target: Chats
        function onHistoryDamaged() { page.showHistoryDamage() }
    }

    function setSearchMode(on) {
        searchMode = on
        searchField.text = ""
        Chats.chatList.searchText = ""
        if (on)
            searchField.forceActiveFocus()
    }

    function showInvite() {
        if (Account.inviteString === "") {
            ApplicationWindow.window.showNotice(S.notRegistered)
            return
        }
        inviteDialog.open()
    }

    header: ToolBar {
        Material.elevation: listView.contentY > 0 ? 1 : 0
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 4
            spacing: 4
            Label {
                visible: !page.searchMode
                Layout.fillWidth: true
                text: S.appName
                font.pixelSize: 22
                elide: Text.ElideRight
            }
            TextField {
                id: searchField
                visible: page.searchMode
                Layout.fillWidth: true
                placeholderText: S.searchHint
                background: Item {}
                Accessible.name: S.searchHint
                onTextChanged: Chats.chatList.searchText = text
                Keys.onEscapePressed: page.setSearchMode(false)
            }
            WifiIcon {
                connected: Chats.connected
                Layout.rightMargin: 8
                Layout.leftMargin: 8
                Accessible.role: Accessible.Indicator
                Accessible.name: S.relayStatus + ": " + (Chats.connected ? S.t("online") : S.offline)
            }
            IconButton {
                glyph: page.searchMode ? "✕" : "🔍"
                glyphSize: page.searchMode ? 20 : 18
                tip: page.searchMode ? S.close : S.searchHint
                onClicked: page.setSearchMode(!page.searchMode)
            }
            IconButton {
                glyph: "⋮"
                tip: S.t("moreOptions")
                onClicked: overflow.popup(this, 0, height)
                Menu {
                    id: overflow
                    MenuItem {
                        text: S.invite
                        Accessible.name: text
                        onTriggered: page.showInvite()
                    }
                }
            }
        }
    }

    ListView {
        id: listView
        anchors.fill: parent
        model: Chats.chatList
        clip: true
        visible: count > 0
        keyNavigationEnabled: true
        focus: true
        Accessible.role: Accessible.List
        Accessible.name: S.appName
        delegate: ChatTile {
            width: ListView.view.width
            onOpenRequested: ApplicationWindow.window.openConversation(chatId)
            onDeleteRequested: {
                deleteDialog.chatId = chatId
                deleteDialog.open()
            }
            onShareRequested: {
                const text = Chats.contactStringOf(chatId)
                if (text === "") {
                    ApplicationWindow.window.showNotice(S.noPeerKeyForVerification)
                    return
                }
                Clipboard.setText(text)
                ApplicationWindow.window.showNotice(S.copiedToClipboard)
            }
        }
        ScrollBar.vertical: ScrollBar {}
    }

    EmptyState {
        anchors.fill: parent
        visible: listView.count === 0
        searching: Chats.chatList.searchText.length > 0
    }

    RoundButton {
        id: fab
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        width: 56
        height: 56
        radius: 16
        highlighted: true
        Material.elevation: 1
        text: "+"
        font.pixelSize: 26
        Accessible.name: S.newChat + " / " + S.newGroup
        ToolTip.visible: hovered
        ToolTip.text: Accessible.name
        onClicked: sheet.open()
    }

    NewChatSheet {
        id: sheet
        onNewChat: newChatDialog.open()
        onNewGroup: newGroupDialog.open()
    }

    NewChatDialog { id: newChatDialog }
    NewGroupDialog { id: newGroupDialog }
    InviteDialog { id: inviteDialog }

    Dialog {
        id: deleteDialog
        property string chatId
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(parent.width - 48, 400)
        title: S.deleteChat
        Label {
            width: parent.width
            text: S.confirmDeleteChat
            wrapMode: Text.Wrap
        }
        footer: ConfirmButtons {
            dismissText: S.no
            actText: S.yes
            onDismissed: deleteDialog.close()
            onActed: {
                Chats.deleteChat(deleteDialog.chatId)
                deleteDialog.close()
            }
        }
    }
}

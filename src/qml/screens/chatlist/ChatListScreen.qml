import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

Page {
    id: page
    objectName: "chatListScreen"
    property bool searchMode: false
    // The chat open beside the list (wide window), shown as selected.
    property string selectedChatId: ""
    background: Rectangle { color: Theme.surface }

    // The list's search text lives in the one shared model: a screen starts
    // with the whole list and leaves it so, whatever an earlier one searched.
    Component.onCompleted: {
        clearSearch()
        Chats.goOnline()
        Updates.checkForUpdates()
        showHistoryDamage()
    }

    // A downloaded and unpacked release is applied at once: the program
    // ends and restarts as the new version.
    Connections {
        target: Updates
        function onChanged() {
            if (Updates.status === "ready")
                Updates.applyUpdate()
        }
    }

    function showHistoryDamage() {
        if (Chats.historyDamagedAt !== "")
            ApplicationWindow.window.showNotice(S.historyDamaged.arg(Chats.historyDamagedAt))
    }

    Connections {
        target: Chats
        function onHistoryDamaged() { page.showHistoryDamage() }
    }

    // Ctrl+K: the search takes the keyboard.
    function focusSearch() {
        if (searchMode)
            searchField.forceActiveFocus()
        else
            setSearchMode(true)
    }

    function setSearchMode(on) {
        searchMode = on
        searchField.text = ""
        clearSearch()
        if (on)
            searchField.forceActiveFocus()
    }

    function clearSearch() {
        Chats.chatList.searchText = ""
        Chats.messageResults.searchText = ""
    }
    Component.onDestruction: clearSearch()

    function showInvite() {
        if (Account.inviteString === "") {
            ApplicationWindow.window.showNotice(S.notRegistered)
            return
        }
        dialog("invite").open()
    }

    // The dialogs and the sheet are made when first asked for, not with the
    // screen: its first frame needs none of them.
    property var made: ({})
    readonly property var makers: ({
        newChat: newChatMaker, newGroup: newGroupMaker, invite: inviteMaker,
        deleteChat: deleteMaker, sheet: sheetMaker, rename: renameMaker
    })
    function dialog(name) {
        if (!made[name])
            made[name] = makers[name].createObject(page)
        return made[name]
    }
    Component { id: newChatMaker; NewChatDialog { objectName: "newChatDialog" } }
    Component { id: newGroupMaker; NewGroupDialog { objectName: "newGroupDialog" } }
    Component { id: inviteMaker; InviteDialog { objectName: "inviteDialog" } }
    Component {
        id: sheetMaker
        NewChatSheet {
            onNewChat: page.dialog("newChat").open()
            onNewGroup: page.dialog("newGroup").open()
        }
    }

    // One context menu for every tile, opened for one chat at a time.
    function openMenu(tile, item, x, y) {
        tileMenu.chatId = tile.chatId
        tileMenu.pinned = tile.pinned
        tileMenu.muted = tile.muted
        tileMenu.unread = tile.unreadCount > 0
        tileMenu.popup(item, x, y)
    }

    function share(chatId) {
        const text = Chats.contactStringOf(chatId)
        if (text === "") {
            ApplicationWindow.window.showNotice(S.noPeerKeyForVerification)
            return
        }
        Clipboard.setText(text)
        ApplicationWindow.window.showNotice(S.copiedToClipboard)
    }

    function rename(chatId) {
        const dialog = page.dialog("rename")
        dialog.chatId = chatId
        dialog.open()
    }

    function confirmDelete(chatId) {
        const confirm = dialog("deleteChat")
        confirm.chatId = chatId
        confirm.open()
    }

    Menu {
        id: tileMenu
        Material.background: Theme.surfaceContainer
        objectName: "tileMenu"
        property string chatId
        // A choice made after the chat is gone does nothing.
        function chosen(action) {
            if (Chats.hasChat(chatId))
                action(chatId)
        }
        property bool pinned
        property bool muted
        property bool unread
        MenuItem {
            objectName: "pinItem"
            text: tileMenu.pinned ? S.t("unpinChat") : S.t("pinChat")
            Accessible.name: text
            onTriggered: tileMenu.chosen(id => Chats.setPinned(id, !tileMenu.pinned))
        }
        MenuItem {
            objectName: "muteItem"
            text: tileMenu.muted ? S.t("unmuteChat") : S.t("muteChat")
            Accessible.name: text
            onTriggered: tileMenu.chosen(id => Chats.setMuted(id, !tileMenu.muted))
        }
        MenuItem {
            objectName: "markReadItem"
            enabled: tileMenu.unread
            text: S.t("markAsRead")
            Accessible.name: text
            onTriggered: tileMenu.chosen(Chats.markRead)
        }
        MenuItem {
            text: S.share
            Accessible.name: text
            onTriggered: tileMenu.chosen(page.share)
        }
        MenuItem {
            objectName: "renameItem"
            text: S.t("renameChat")
            Accessible.name: text
            onTriggered: tileMenu.chosen(page.rename)
        }
        MenuItem {
            id: deleteItem
            text: S.deleteChat
            Accessible.name: text
            Material.foreground: Theme.error
            onTriggered: tileMenu.chosen(page.confirmDelete)
        }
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
                objectName: "searchField"
                visible: page.searchMode
                Layout.fillWidth: true
                placeholderText: S.searchHint
                background: Item {}
                Accessible.name: S.searchHint
                onTextChanged: {
                    Chats.chatList.searchText = text
                    Chats.messageResults.searchText = text
                }
                // Down: into the results.
                Keys.onDownPressed: listView.forceActiveFocus()
                Keys.onEscapePressed: page.setSearchMode(false)
            }
            WifiIcon {
                connected: Chats.connected
                updating: !Chats.caughtUp
                Layout.rightMargin: 8
                Layout.leftMargin: 8
                Accessible.role: Accessible.Indicator
                Accessible.name: S.relayStatus + ": " + (!Chats.connected
                                                           ? (Chats.connectionProblem !== "" ? Chats.connectionProblem
                                                                                             : S.offline)
                                                           : Chats.caughtUp ? S.t("online") : S.t("updating"))
                // Why it is down, when the user must know (the Tor proxy).
                HoverHandler { id: relayHover }
                ToolTip.visible: relayHover.hovered && Chats.connectionProblem !== ""
                ToolTip.text: Chats.connectionProblem
            }
            IconButton {
                objectName: "searchToggle"
                glyph: page.searchMode ? "✕" : "🔍"
                glyphSize: page.searchMode ? 20 : 18
                tip: page.searchMode ? S.close : S.searchHint
                onClicked: page.setSearchMode(!page.searchMode)
            }
            IconButton {
                objectName: "settingsButton"
                glyph: "⚙"
                tip: S.settings
                onClicked: ApplicationWindow.window.openSettings()
            }
            IconButton {
                glyph: "⋮"
                tip: S.t("moreOptions")
                onClicked: overflow.popup(this, 0, height)
                Menu {
                    id: overflow
                    Material.background: Theme.surfaceContainer
                    MenuItem {
                        text: S.invite
                        Accessible.name: text
                        onTriggered: page.showInvite()
                    }
                }
            }
        }
    }

    UpdateBanner {
        id: updateBanner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
    }

    // Stays while the chats cannot be stored: nothing new is kept until then.
    Rectangle {
        id: writeFailureBanner
        objectName: "writeFailureBanner"
        anchors { top: updateBanner.bottom; left: parent.left; right: parent.right }
        visible: Chats.writeFailure !== ""
        height: visible ? writeFailureText.implicitHeight + 24 : 0
        color: Theme.errorContainer
        Accessible.role: Accessible.AlertMessage
        Accessible.name: Chats.writeFailure
        Label {
            id: writeFailureText
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
            text: Chats.writeFailure
            color: Theme.onErrorContainer
            wrapMode: Text.Wrap
        }
    }

    ListView {
        id: listView
        objectName: "chatListView"
        anchors.fill: parent
        anchors.topMargin: updateBanner.height + writeFailureBanner.height
        model: Chats.chatList
        clip: true
        visible: count > 0 || Chats.messageResults.count > 0
        keyNavigationEnabled: true
        focus: true
        Accessible.role: Accessible.List
        Accessible.name: S.appName
        delegate: ChatTile {
            id: chatTile
            width: ListView.view.width
            highlighted: chatId === page.selectedChatId
            onOpenRequested: ApplicationWindow.window.openConversation(chatId)
            onMenuRequested: (item, x, y) => page.openMenu(chatTile, item, x, y)
        }
        // On the chat that has the keyboard: Ctrl+P pins or unpins, Ctrl+M
        // mutes or unmutes, Ctrl+R marks it read.
        Keys.onPressed: (event) => {
            const tile = currentItem
            if (!tile || event.modifiers !== Qt.ControlModifier)
                return
            if (event.key === Qt.Key_P) {
                const chatId = tile.chatId
                Chats.setPinned(chatId, !tile.pinned)
                // The chat leaves its row for its new place: the keyboard goes with it.
                currentIndex = Chats.chatList.rowOf(chatId)
            } else if (event.key === Qt.Key_M)
                Chats.setMuted(tile.chatId, !tile.muted)
            else if (event.key === Qt.Key_R)
                Chats.markRead(tile.chatId)
            else
                return
            event.accepted = true
        }
        // While searching: the messages that hold the text, below the chats.
        footer: Column {
            width: listView.width
            visible: Chats.messageResults.count > 0
            Label {
                objectName: "messageResultsHeader"
                visible: Chats.messageResults.count > 0
                leftPadding: 16
                topPadding: 12
                bottomPadding: 4
                text: S.t("searchMessages")
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.primary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                model: Chats.messageResults
                delegate: MessageResult {
                    width: listView.width
                    onOpenRequested: ApplicationWindow.window.openSearchResult(chatId, messageId)
                }
            }
        }
        ScrollBar.vertical: ScrollBar {}
    }

    EmptyState {
        objectName: "emptyState"
        anchors.fill: parent
        anchors.topMargin: updateBanner.height
        visible: listView.count === 0 && Chats.messageResults.count === 0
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
        Material.accent: Theme.primary
        contentItem: Text {
            text: "+"
            font.pixelSize: 26
            color: Theme.onPrimary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        Accessible.name: S.newChat + " / " + S.newGroup
        ToolTip.visible: hovered
        ToolTip.text: Accessible.name
        onClicked: page.dialog("sheet").open()
    }

    Component { id: renameMaker; RenameChatDialog { objectName: "renameDialog" } }

    Component {
        id: deleteMaker
        AppDialog {
            id: deleteDialog
            objectName: "deleteDialog"
            property string chatId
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
}

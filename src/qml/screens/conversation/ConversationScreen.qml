import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

Page {
    id: page
    required property string chatId
    readonly property string peerKey: conversation.peerKey
    readonly property bool rtl: S.languageCode === "ar"
    // A page over the list has a way back; beside the list (two panes) it
    // has none, the list is there.
    property bool showBack: true
    background: Rectangle { color: Theme.surface }

    Conversation {
        id: conversation
        chatId: page.chatId
        onSent: page.scrollToNewest()
        onTooLong: ApplicationWindow.window.showNotice(S.t("messageTooLong").arg(composer.maxLength))
    }

    // The field's text is the chat's draft: kept when the user switches
    // chats or quits, and back when the chat opens again.
    Composer {
        id: composer
        chatId: page.chatId
        onDraftChanged: page.restoreDraft()
    }
    property bool restoring: false
    function restoreDraft() {
        if (input.text !== "" || composer.draft === "")
            return
        restoring = true
        input.text = composer.draft
        restoring = false
    }

    Component.onCompleted: {
        conversation.open()
        restoreDraft()
        Qt.callLater(page.checkVisible)
        input.forceActiveFocus()
        Qt.callLater(page.showFocusMessage)
    }

    // A search result asked for a message of this chat: scroll to it and mark it.
    readonly property var appWindow: ApplicationWindow.window
    readonly property string focusMessageId: appWindow && appWindow.openChatId === chatId
                                             ? appWindow.openMessageId : ""
    property string markedMessageId: ""
    onFocusMessageIdChanged: Qt.callLater(page.showFocusMessage)
    function showFocusMessage() {
        if (focusMessageId === "")
            return
        const row = conversation.messages.rowOf(focusMessageId)
        if (row < 0)
            return
        markedMessageId = focusMessageId
        messageList.positionViewAtIndex(row, ListView.Center)
        Qt.callLater(page.checkVisible)
    }

    // The row at the bottom edge of the list (0: the newest is in view), and
    // how many messages came while it was not.
    property int bottomRow: 0
    property int newWhileAway: 0
    property int lastCount: 0
    function jumpToNewest() {
        newWhileAway = 0
        messageList.positionViewAtBeginning()
    }
    Component.onDestruction: conversation.close()

    function scrollToNewest() { scrollTimer.restart() }

    function checkVisible() {
        if (messageList.count === 0 || messageList.height <= 0)
            return
        const x = messageList.width / 2
        const top = messageList.indexAt(x, messageList.contentY + 1)
        const bottom = messageList.indexAt(x, messageList.contentY + messageList.height - 1)
        page.bottomRow = bottom
        if (bottom <= 0)
            page.newWhileAway = 0
        conversation.rowsVisible(top, bottom)
    }

    function sendField() {
        const text = input.text
        if (conversation.send(text))
            input.clear()
    }

    // A line break at the caret, in place of what is selected.
    function insertNewLine() {
        if (input.selectedText !== "")
            input.remove(input.selectionStart, input.selectionEnd)
        input.insert(input.cursorPosition, "\n")
    }

    // The message menu, for one bubble at a time.
    function openMessageMenu(bubble, item, x, y) {
        messageMenu.bubble = bubble
        messageMenu.popup(item, x, y)
    }

    function copyMessage(bubble) {
        Clipboard.setText(bubble.selectedText !== "" ? bubble.selectedText : bubble.text)
        ApplicationWindow.window.showNotice(S.copiedToClipboard)
    }

    function showInfo(messageId) {
        const info = conversation.info(messageId)
        if (info.status === undefined)
            return
        infoMaker.createObject(page, { info: info }).open()
    }

    Menu {
        id: messageMenu
        objectName: "messageMenu"
        Material.background: Theme.surfaceContainer
        property var bubble: null
        MenuItem {
            objectName: "copyItem"
            text: S.copy
            Accessible.name: text
            enabled: messageMenu.bubble !== null && messageMenu.bubble.hasText
            onTriggered: page.copyMessage(messageMenu.bubble)
        }
        MenuItem {
            objectName: "retryItem"
            text: S.retry
            Accessible.name: text
            enabled: messageMenu.bubble !== null && messageMenu.bubble.failed
            onTriggered: conversation.retry(messageMenu.bubble.messageId)
        }
        MenuItem {
            objectName: "deleteForMeItem"
            text: S.t("deleteForMe")
            Accessible.name: text
            Material.foreground: Theme.error
            onTriggered: conversation.deleteForMe(messageMenu.bubble.messageId)
        }
        MenuItem {
            objectName: "infoItem"
            text: S.t("messageInfo")
            Accessible.name: text
            onTriggered: page.showInfo(messageMenu.bubble.messageId)
        }
    }
    Component { id: infoMaker; MessageInfoDialog { objectName: "messageInfoDialog" } }

    function showVerification() {
        if (page.peerKey === "") {
            ApplicationWindow.window.showNotice(S.noPeerKeyForVerification)
            return
        }
        if (Account.publicKey === "") {
            ApplicationWindow.window.showNotice(S.noOwnKeyForVerification)
            return
        }
        ApplicationWindow.window.openVerification({
            chatId: page.chatId,
            chatName: conversation.name,
            ownKey: Account.publicKey,
            peerKey: page.peerKey,
            trust: conversation.trust,
            pendingKey: conversation.pendingKey
        })
    }

    Timer {
        id: scrollTimer
        interval: 100
        onTriggered: if (messageList.count > 0) messageList.positionViewAtBeginning()
    }

    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            spacing: 6
            IconButton {
                objectName: "backButton"
                visible: page.showBack
                glyph: page.rtl ? "→" : "←"
                tip: S.t("back")
                onClicked: ApplicationWindow.window.closePage()
            }
            Avatar {
                implicitWidth: 36
                implicitHeight: 36
                initial: conversation.initial
                textColor: Theme.onPrimary
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    Layout.fillWidth: true
                    text: conversation.name
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    horizontalAlignment: Text.AlignLeft
                }
                Label {
                    Layout.fillWidth: true
                    font.pixelSize: 11
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    color: conversation.peerTyping ? Theme.tertiary : Theme.onSurfaceVariant
                    // A contact whose key was not checked (a stranger who
                    // wrote first, among others) is marked so.
                    text: conversation.peerTyping ? S.typing
                        : conversation.isGroup ? S.t("groupMembers")
                        : page.peerKey === "" ? S.unverified
                        : (conversation.trust === Conversation.Verified ? "" : S.unverified + " · ")
                          + S.publicKey + ": " + page.peerKey.substring(0, 12) + "..."
                }
            }
            IconButton {
                objectName: "groupInfoButton"
                visible: conversation.isGroup
                glyph: "👥"
                tip: S.t("groupInfo")
                onClicked: groupInfoMaker.createObject(page, { groupId: page.chatId }).open()
            }
            IconButton {
                visible: !conversation.isGroup
                glyph: "🛡"
                tip: S.verification
                onClicked: page.showVerification()
            }
            IconButton {
                glyph: "📞"
                tip: S.call
                onClicked: ApplicationWindow.window.showNotice(S.call + " — " + S.inDevelopment)
            }
            IconButton {
                glyph: "📹"
                tip: S.videoCall
                onClicked: ApplicationWindow.window.showNotice(S.videoCall + " — " + S.inDevelopment)
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 26
            color: Theme.surfaceContainer
            Row {
                anchors.centerIn: parent
                spacing: 6
                Text {
                    text: conversation.protection === Conversation.Legacy
                          || conversation.protection === Conversation.Unencrypted ? "⚠" : "🔒"
                    font.pixelSize: 11
                    color: Theme.onSurfaceVariant
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    // How this chat's messages travel, once known.
                    objectName: "protectionLabel"
                    text: conversation.protection === Conversation.DoubleRatchet ? S.protectionDoubleRatchet
                        : conversation.protection === Conversation.Legacy ? S.protectionLegacy
                        : conversation.protection === Conversation.Unencrypted ? S.protectionNone
                        : S.e2eProtected
                    font.pixelSize: 11
                    color: Theme.onSurfaceVariant
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    // Auto-delete on: how long messages stay.
                    objectName: "disappearingNote"
                    visible: Chats.disappearingNote !== ""
                    text: "· " + Chats.disappearingNote
                    Accessible.name: Chats.disappearingNote
                    font.pixelSize: 11
                    color: Theme.onSurfaceVariant
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        // Another key claims this contact: its messages are held until the
        // user has checked the fingerprints and decided (on the verification
        // screen, which a click on the strip opens).
        AbstractButton {
            id: keyChangeStrip
            visible: conversation.keyChangePending
            Layout.fillWidth: true
            implicitHeight: keyChangeText.implicitHeight + 12
            Accessible.role: Accessible.Button
            Accessible.name: S.keyChangedWarning
            onClicked: page.showVerification()
            background: Rectangle { color: Theme.errorContainer }
            contentItem: Label {
                id: keyChangeText
                leftPadding: 12
                rightPadding: 12
                text: "⚠  " + S.keyChangedWarning
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: Theme.onErrorContainer
                font.weight: Font.DemiBold
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Label {
                anchors.centerIn: parent
                visible: messageList.count === 0
                text: S.noMessages
                horizontalAlignment: Text.AlignHCenter
                color: Theme.onSurfaceVariant
            }

            ListView {
                id: messageList
                objectName: "messageList"
                anchors.fill: parent
                visible: count > 0
                clip: true
                model: conversation.messages
                verticalLayoutDirection: ListView.BottomToTop
                reuseItems: true
                cacheBuffer: 800
                Accessible.role: Accessible.List
                Accessible.name: conversation.name
                delegate: MessageBubble {
                    id: bubble
                    width: ListView.view.width
                    maxBubbleWidth: ListView.view.width * 0.75
                    marked: messageId === page.markedMessageId
                    onRetryRequested: conversation.retry(messageId)
                    onDeleteRequested: conversation.deleteUnsent(messageId)
                    onMenuRequested: (item, x, y) => page.openMessageMenu(bubble, item, x, y)
                }
                onContentYChanged: page.checkVisible()
                onHeightChanged: Qt.callLater(page.checkVisible)
                onCountChanged: {
                    if (count > page.lastCount && page.bottomRow > 0)
                        page.newWhileAway += count - page.lastCount
                    page.lastCount = count
                    Qt.callLater(page.checkVisible)
                }
                // The Menu key opens the menu of the message that has the keyboard.
                keyNavigationEnabled: true
                activeFocusOnTab: true
                Keys.onMenuPressed: if (currentItem) page.openMessageMenu(currentItem, currentItem, 0, currentItem.height)
                ScrollBar.vertical: ScrollBar {}
            }

            // Scrolled up: back to the newest, with how many came meanwhile.
            RoundButton {
                id: jumpButton
                objectName: "jumpToNewest"
                visible: messageList.count > 0 && page.bottomRow > 0
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                width: 48
                height: 48
                Material.elevation: 2
                Material.background: Theme.surfaceContainerHighest
                contentItem: Text {
                    text: "⌄"
                    font.pixelSize: 22
                    color: Theme.onSurface
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                Accessible.role: Accessible.Button
                Accessible.name: S.t("jumpToNewest")
                Accessible.description: page.newWhileAway > 0 ? S.t("newMessagesCount").arg(page.newWhileAway) : ""
                ToolTip.visible: hovered
                ToolTip.text: S.t("jumpToNewest")
                onClicked: page.jumpToNewest()
            }
            Rectangle {
                objectName: "newMessagesBadge"
                visible: jumpButton.visible && page.newWhileAway > 0
                anchors.horizontalCenter: jumpButton.horizontalCenter
                anchors.top: jumpButton.bottom
                anchors.topMargin: -8
                width: Math.max(22, newCount.implicitWidth + 10)
                height: 20
                radius: 10
                color: Theme.primary
                Text {
                    id: newCount
                    anchors.centerIn: parent
                    text: page.newWhileAway
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: Theme.onPrimary
                }
            }
        }

        // Why the last message could not go out (its session could not start).
        Label {
            objectName: "sendProblem"
            visible: conversation.sendProblem !== ""
            Layout.fillWidth: true
            padding: 10
            text: conversation.sendProblem !== "" ? S.t(conversation.sendProblem) : ""
            wrapMode: Text.Wrap
            color: Theme.onErrorContainer
            background: Rectangle { color: Theme.errorContainer }
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        // Nothing can be sent from this chat: the reason, and for a contact
        // without a usable key the way to add one (its invite).
        Rectangle {
            objectName: "cannotSendStrip"
            visible: conversation.cannotSend !== ""
            Layout.fillWidth: true
            implicitHeight: cannotSendRow.implicitHeight + 16
            color: Theme.errorContainer
            RowLayout {
                id: cannotSendRow
                anchors.fill: parent
                anchors.margins: 8
                Label {
                    Layout.fillWidth: true
                    text: conversation.cannotSend !== "" ? S.t(conversation.cannotSend) : ""
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    wrapMode: Text.Wrap
                    color: Theme.onErrorContainer
                }
                Button {
                    objectName: "pasteInviteButton"
                    visible: conversation.cannotSend === "cannotSendNoKey"
                    text: S.addContact
                    Accessible.name: S.addContact
                    onClicked: newChatMaker.createObject(page).open()
                }
            }
        }
        Component { id: newChatMaker; NewChatDialog { objectName: "newChatDialog" } }
        Component { id: groupInfoMaker; GroupInfoDialog { objectName: "groupInfoDialog" } }

        Rectangle {
            Layout.fillWidth: true
            visible: conversation.cannotSend === ""
            implicitHeight: inputRow.implicitHeight + 16
            color: Theme.surface
            RowLayout {
                id: inputRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                // Grows with its text up to six lines, then scrolls.
                Rectangle {
                    objectName: "messageInputFrame"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(48, Math.min(input.implicitHeight,
                                                                  input.sixLines + input.topPadding + input.bottomPadding))
                    radius: 4
                    color: "transparent"
                    border.width: input.activeFocus ? 2 : 1
                    border.color: input.activeFocus ? Theme.primary : Theme.outline
                    ScrollView {
                        id: inputScroll
                        anchors.fill: parent
                        anchors.margins: 1
                        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                TextArea {
                    id: input
                    objectName: "messageInput"
                    readonly property real sixLines: inputMetrics.lineSpacing * 6
                    FontMetrics { id: inputMetrics; font: input.font }
                    wrapMode: TextEdit.Wrap
                    background: null
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 12
                    bottomPadding: 12
                    placeholderText: S.messageHint
                    Accessible.name: S.messageHint
                    onTextChanged: {
                        composer.edited(text)
                        if (!page.restoring)
                            conversation.textEdited(text)
                    }
                    onCursorPositionChanged: if (!page.restoring) conversation.textEdited(text)
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_K && event.modifiers === Qt.ControlModifier) {
                            event.accepted = true
                            ApplicationWindow.window.focusSearch()
                            return
                        }
                        const action = conversation.keyAction(event.key, event.modifiers, event.isAutoRepeat)
                        if (action === "")
                            return
                        event.accepted = true
                        if (action === "send")
                            page.sendField()
                        else if (action === "newLine")
                            page.insertNewLine()
                    }
                }
                    }
                }
                // How long the text is, once it nears the most a message holds.
                Label {
                    id: counter
                    objectName: "lengthCounter"
                    visible: composer.nearLimit
                    text: composer.length + " / " + composer.maxLength
                    font.pixelSize: 12
                    color: composer.tooLong ? Theme.error : Theme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: composer.tooLong ? S.t("messageTooLong").arg(composer.maxLength) : text
                }
                IconButton {
                    glyph: page.rtl ? "◀" : "➤"
                    tip: S.t("send")
                    glyphColor: Theme.primary
                    glyphSize: 22
                    onClicked: page.sendField()
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtTest
import Corvane

// The screens in the app's own window: search mode, the dialogs and their
// confirm buttons, the context menu, and the keys (Escape closes, Enter or
// Ctrl+Enter sends as the send mode says).
TestCase {
    id: test
    name: "Screens"
    when: windowShown

    property var window: null
    property var chats: ({})

    function initTestCase() {
        chats.alice = support.addChat("Alice", "a")
        chats.sally = support.addChat("Sally", "5")
        chats.bob = support.addChat("Bob", "b")
        const component = Qt.createComponent("qrc:/qt/qml/Corvane/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        // Narrow: the conversation is a page over the list.
        window = component.createObject(null, { width: 600 })
        verify(window)
        window.requestActivate()
        tryVerify(() => window.active)
        tryVerify(() => screen() !== null && list().count === 3)
    }

    function cleanupTestCase() {
        window.destroy()
    }

    // Every test starts on the chat list, nothing open, not searching.
    function init() {
        window.requestActivate()
        tryVerify(() => window.active)
        while (stack().depth > 1)
            stack().pop(null, StackView.Immediate)
        window.openChatId = ""
        for (const name in screen().made)
            screen().made[name].close()
        find("tileMenu").close()
        if (screen().searchMode)
            screen().setSearchMode(false)
        support.setSendMode("enter")
        tryVerify(() => !find("tileMenu").visible && !screen().dialog("newChat").visible)
    }

    function stack() { return findChild(window.contentItem, "stack") }
    function screen() { return findChild(window.contentItem, "chatListScreen") }
    function list() { return findChild(screen(), "chatListView") }
    function find(name) {
        const item = findChild(screen(), name)
        verify(item, "no " + name)
        return item
    }
    function inPopup(popup, name) {
        const item = (popup.footer && findChild(popup.footer, name)) || findChild(popup.contentItem, name)
        verify(item, "no " + name)
        return item
    }
    function type(text) {
        for (const c of text)
            keyClick(c)
    }
    function names() {
        const out = []
        for (let row = 0; row < list().count; ++row)
            out.push(list().itemAtIndex(row).name)
        return out
    }
    function tileOf(name) {
        for (let row = 0; row < list().count; ++row) {
            const tile = list().itemAtIndex(row)
            if (tile && tile.name === name)
                return tile
        }
        return null
    }

    function test_search_mode_filters_and_escape_leaves_it() {
        const field = find("searchField")
        verify(!field.visible)
        mouseClick(find("searchToggle"))
        verify(screen().searchMode)
        tryVerify(() => field.activeFocus)
        type("  aL ")
        compare(names(), ["Sally", "Alice"], "in the list's order")

        keyClick(Qt.Key_Escape)
        verify(!screen().searchMode)
        compare(stack().depth, 1, "Escape in the search field leaves search mode only")
        compare(list().count, 3)

        // On again: an empty field and the full list.
        mouseClick(find("searchToggle"))
        compare(field.text, "")
        compare(list().count, 3)
        type("zzz")
        tryCompare(list(), "count", 0)
        const empty = find("emptyState")
        verify(empty.visible)
        verify(empty.searching)
        mouseClick(find("searchToggle"))
        verify(!screen().searchMode)
        compare(list().count, 3)
        verify(!empty.visible)
    }

    function test_right_click_opens_the_menu_at_the_pointer_only() {
        const tile = tileOf("Bob")
        verify(tile)
        const menu = find("tileMenu")
        verify(menu)
        mouseClick(tile, 100, tile.height / 2, Qt.RightButton)
        tryVerify(() => menu.opened)
        compare(stack().depth, 1, "the chat did not open")
        const at = tile.mapToItem(window.contentItem, 100, tile.height / 2)
        const menuAt = menu.contentItem.mapToItem(window.contentItem, 0, 0)
        verify(Math.abs(menuAt.x - at.x) < 24 && Math.abs(menuAt.y - at.y) < 24,
               "the menu opens where the pointer is: " + JSON.stringify([menuAt, at]))
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menu.visible)
        compare(stack().depth, 1)

        // A left click opens the chat and nothing else.
        mouseClick(tile, 100, tile.height / 2, Qt.LeftButton)
        tryCompare(stack(), "depth", 2)
        verify(!menu.visible)
    }

    function test_delete_confirmation() {
        const id = support.addChat("Doomed", "d")
        tryVerify(() => tileOf("Doomed") !== null)
        const dialog = screen().dialog("deleteChat")

        screen().confirmDelete(id)
        tryVerify(() => dialog.opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        verify(support.hasChat(id), "Escape keeps the chat")

        screen().confirmDelete(id)
        tryVerify(() => dialog.opened)
        mouseClick(inPopup(dialog, "dismissButton"))
        tryVerify(() => !dialog.visible)
        verify(support.hasChat(id), "no keeps the chat")

        screen().confirmDelete(id)
        tryVerify(() => dialog.opened)
        mouseClick(inPopup(dialog, "actButton"))
        tryVerify(() => !dialog.visible)
        verify(!support.hasChat(id))
        tryVerify(() => tileOf("Doomed") === null)
    }

    function test_new_chat_dialog_confirm_needs_a_name() {
        const dialog = screen().dialog("newChat")
        dialog.open()
        tryVerify(() => dialog.opened)
        const name = inPopup(dialog, "nameField")
        const create = inPopup(dialog, "actButton")
        tryVerify(() => name.activeFocus)
        verify(!create.enabled, "nothing to create without a name")
        type("   ")
        verify(!create.enabled, "blanks are no name")
        type("Zed")
        verify(create.enabled)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        compare(tileOf("Zed"), null, "Escape adds nothing")
    }

    function test_new_chat_dialog_reads_a_pasted_contact() {
        const dialog = screen().dialog("newChat")
        const parsed = dialog.parsedDialog
        dialog.open()
        tryVerify(() => dialog.opened)
        const key = "e".repeat(64)
        inPopup(dialog, "keyField").text = "corvane:contact:" + key + ":Dr: Who"
        tryVerify(() => parsed.opened)
        compare(parsed.contactName, "Dr: Who")
        compare(parsed.contactKey, key)

        // Declined: the fields stay, the add-contact button reads them again.
        const addContact = inPopup(dialog, "addContactButton")
        verify(!addContact.visible)
        mouseClick(inPopup(parsed, "dismissButton"))
        tryVerify(() => !parsed.visible)
        verify(dialog.visible)
        verify(addContact.visible)
        mouseClick(addContact)
        tryVerify(() => parsed.opened)

        // Escape closes the parsed dialog only.
        keyClick(Qt.Key_Escape)
        tryVerify(() => !parsed.visible)
        verify(dialog.visible)

        mouseClick(addContact)
        tryVerify(() => parsed.opened)
        mouseClick(inPopup(parsed, "actButton"))
        tryVerify(() => !parsed.visible && !dialog.visible)
        tryVerify(() => tileOf("Dr: Who") !== null)
        screen().confirmDelete(tileOf("Dr: Who").chatId)
        tryVerify(() => screen().dialog("deleteChat").opened)
        mouseClick(inPopup(screen().dialog("deleteChat"), "actButton"))
    }

    // A dialog empties what was left in its fields before it shows, not once
    // its opening animation has ended: nothing typed while it opens is lost,
    // and a contact string added last time is not offered again.
    function test_typing_while_a_dialog_opens_is_kept_data() {
        return [
            { tag: "new chat", dialog: "newChat", field: "nameField",
              left: { nameField: "Anna", keyField: "corvane:contact:" + "c".repeat(64) + ":Anna" } },
            { tag: "new group", dialog: "newGroup", field: "groupNameField",
              left: { groupNameField: "left from before" } },
        ]
    }
    function test_typing_while_a_dialog_opens_is_kept(data) {
        const dialog = screen().dialog(data.dialog)
        const field = inPopup(dialog, data.field)
        if (dialog.autoParse !== undefined)
            dialog.autoParse = false // as after a contact read from the fields was added
        for (const name in data.left)
            inPopup(dialog, name).text = data.left[name]
        dialog.open()
        verify(!dialog.opened, "the dialog is still opening")
        tryVerify(() => field.activeFocus)
        type("Ca")
        verify(!dialog.opened, "typed while it opened")
        tryVerify(() => dialog.opened)
        type("rol")
        compare(field.text, "Carol")
        for (const name in data.left)
            if (name !== data.field)
                compare(inPopup(dialog, name).text, "", name + " emptied")
        if (dialog.parsedDialog !== undefined)
            verify(!dialog.parsedDialog.visible, "the contact added before is not offered again")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
    }

    function test_new_group_dialog_needs_a_name_and_a_keyed_member() {
        const keyed = Chats.addChat("Zoe", "ab".repeat(32))
        const keyless = Chats.addChat("Nokey", "")
        const dialog = screen().dialog("newGroup")
        dialog.open()
        tryVerify(() => dialog.opened)
        const create = inPopup(dialog, "actButton")
        tryVerify(() => inPopup(dialog, "groupNameField").activeFocus)
        verify(!create.enabled)
        type(" x")
        verify(!create.enabled, "a group needs a member")
        verify(findChild(dialog.contentItem, "member_" + keyless) === null, "only contacts with a key are offered")
        const zoe = inPopup(dialog, "member_" + keyed)
        verify(zoe !== null)
        compare(zoe.Accessible.name, "Zoe")
        mouseClick(zoe)
        tryVerify(() => create.enabled)
        mouseClick(zoe)
        tryVerify(() => !create.enabled)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        Chats.deleteChat(keyed)
        Chats.deleteChat(keyless)
    }

    function test_conversation_send_keys_data() {
        // mode, keys, whether it sends
        return [
            { tag: "enter: Enter", mode: "enter", modifiers: Qt.NoModifier, key: Qt.Key_Return, sends: true },
            { tag: "enter: Shift+Enter", mode: "enter", modifiers: Qt.ShiftModifier, key: Qt.Key_Return, sends: false },
            { tag: "enter: Ctrl+Enter", mode: "enter", modifiers: Qt.ControlModifier, key: Qt.Key_Return, sends: false },
            { tag: "enter: keypad Enter", mode: "enter", modifiers: Qt.KeypadModifier, key: Qt.Key_Enter, sends: false },
            { tag: "ctrlEnter: Enter", mode: "ctrlEnter", modifiers: Qt.NoModifier, key: Qt.Key_Return, sends: false },
            { tag: "ctrlEnter: Ctrl+Enter", mode: "ctrlEnter", modifiers: Qt.ControlModifier, key: Qt.Key_Return, sends: true },
            { tag: "ctrlEnter: Ctrl+Shift+Enter", mode: "ctrlEnter",
              modifiers: Qt.ControlModifier | Qt.ShiftModifier, key: Qt.Key_Return, sends: true },
        ]
    }

    function test_conversation_send_keys(data) {
        support.setSendMode(data.mode)
        window.openConversation(chats.alice)
        tryCompare(stack(), "depth", 2)
        const input = findChild(stack().currentItem, "messageInput")
        verify(input)
        tryVerify(() => input.activeFocus)
        input.clear() // what an earlier row left is kept as the chat's draft
        const before = support.messageCount(chats.alice)
        type("hi there")
        keyClick(data.key, data.modifiers)
        if (data.sends) {
            tryCompare(input, "text", "")
            tryVerify(() => support.messageCount(chats.alice) === before + 1)
            compare(support.newestText(chats.alice), "hi there")
        } else {
            tryCompare(input, "text", "hi there\n")
            compare(support.messageCount(chats.alice), before)
        }

        // Escape closes the conversation.
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 1)
    }

    // Ctrl+P, Ctrl+M and Ctrl+R act on the tile that has the keyboard, and
    // follow it when pinning moves it.
    function test_keys_pin_mute_and_mark_read_the_focused_tile() {
        const before = names()
        const name = before[before.length - 1]
        const chatId = tileOf(name).chatId
        // A message from its contact (the chat's id is its key's start).
        support.receiveOld(chatId.charAt(0), "unread-by-key", 0)
        tryVerify(() => tileOf(name).unreadCount === 1)
        list().forceActiveFocus()
        list().currentIndex = before.length - 1
        tryVerify(() => list().activeFocus && list().currentItem.chatId === chatId)

        keyClick(Qt.Key_P, Qt.ControlModifier)
        tryVerify(() => names()[0] === name)
        verify(tileOf(name).pinned)
        compare(list().currentItem.chatId, chatId, "the keyboard stays on the moved chat")
        keyClick(Qt.Key_M, Qt.ControlModifier)
        tryVerify(() => tileOf(name).muted)
        verify(findChild(tileOf(name), "mutedMark").visible)
        compare(tileOf(name).unreadCount, 1, "a muted chat still counts")
        keyClick(Qt.Key_R, Qt.ControlModifier)
        tryCompare(tileOf(name), "unreadCount", 0)
        // A key without Ctrl does nothing of the kind.
        keyClick(Qt.Key_P)
        verify(tileOf(name).pinned)

        // And back: the same keys clear what they set.
        keyClick(Qt.Key_P, Qt.ControlModifier)
        tryVerify(() => !tileOf(name).pinned)
        tryVerify(() => names().join() === before.join())
        compare(list().currentItem.chatId, chatId, "and back to its place")
        keyClick(Qt.Key_M, Qt.ControlModifier)
        tryVerify(() => !tileOf(name).muted)
    }

    function openInput(chatId) {
        window.openConversation(chatId)
        tryCompare(stack(), "depth", 2)
        const input = findChild(stack().currentItem, "messageInput")
        verify(input)
        tryVerify(() => input.activeFocus)
        input.clear()
        return input
    }

    function test_composer_new_lines_grow_the_field_and_are_sent() {
        support.setSendMode("ctrlEnter")
        const input = openInput(chats.sally)
        const before = support.messageCount(chats.sally)
        const frame = findChild(stack().currentItem, "messageInputFrame")
        verify(frame)
        const oneLine = frame.height
        type("one")
        keyClick(Qt.Key_Return)
        type("two")
        compare(input.text, "one\ntwo")
        // A selection is replaced by the line break.
        input.select(1, 2)
        keyClick(Qt.Key_Return)
        compare(input.text, "o\ne\ntwo")
        tryVerify(() => frame.height > oneLine, 2000, "the field grows with its lines")
        // It stops growing at about six lines and scrolls instead.
        for (let i = 0; i < 12; ++i)
            keyClick(Qt.Key_Return)
        const tallest = frame.height
        verify(tallest < input.implicitHeight, "twelve more lines do not all show")
        verify(tallest < oneLine * 6, "no taller than six lines and the padding")
        input.clear()
        // Pasted text keeps its line breaks.
        Clipboard.setText("first\nsecond")
        keyClick(Qt.Key_V, Qt.ControlModifier)
        tryCompare(input, "text", "first\nsecond")
        keyClick(Qt.Key_Return, Qt.ControlModifier)
        tryVerify(() => support.messageCount(chats.sally) === before + 1)
        compare(support.newestText(chats.sally), "first\nsecond")
        compare(input.text, "")
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 1)
    }

    function test_holding_enter_sends_once() {
        const input = openInput(chats.bob)
        const before = support.messageCount(chats.bob)
        type("held")
        keyPress(Qt.Key_Return)
        keyPress(Qt.Key_Return, Qt.NoModifier, -1) // repeats while held
        keyPress(Qt.Key_Return, Qt.NoModifier, -1)
        keyRelease(Qt.Key_Return)
        tryVerify(() => support.messageCount(chats.bob) === before + 1)
        wait(50)
        compare(support.messageCount(chats.bob), before + 1)
        compare(input.text, "", "no line breaks from the repeats")
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 1)
    }

    function test_day_separators() {
        const chatId = support.receiveOld("d", "old-3", 3)
        support.receiveOld("d", "old-1", 1)
        support.receiveOld("d", "new-0a", 0)
        support.receiveOld("d", "new-0b", 0)
        tryVerify(() => support.messageCount(chatId) === 4)
        window.openConversation(chatId)
        tryCompare(stack(), "depth", 2)
        const messages = findChild(stack().currentItem, "messageList")
        tryCompare(messages, "count", 4)
        // Rows from the newest: today, today, yesterday, three days ago;
        // the separator is over the first message of each day.
        const expected = [ "", S.t("today"), S.t("yesterday"), "date" ]
        for (let row = 0; row < 4; ++row) {
            messages.positionViewAtIndex(row, ListView.Contain)
            let bubble = null
            tryVerify(() => (bubble = messages.itemAtIndex(row)) !== null)
            const separator = findChild(bubble, "daySeparator")
            verify(separator)
            compare(separator.visible, expected[row] !== "", "row " + row)
            if (expected[row] === "date") {
                verify(separator.Accessible.name !== S.t("today") && separator.Accessible.name !== S.t("yesterday"))
                compare(separator.Accessible.name, bubble.day)
            } else if (expected[row] !== "") {
                compare(separator.Accessible.name, expected[row])
            }
            verify(bubble.fullTime.length > bubble.time.length, "the full date and time for the hover")
        }
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 1)
        Chats.deleteChat(chatId)
    }

    function test_escape_closes_the_verification_screen() {
        window.openVerification({ chatId: chats.bob, chatName: "Bob", ownKey: "1".repeat(64),
                                  peerKey: "b".repeat(64), trust: Conversation.Unverified })
        tryCompare(stack(), "depth", 2)
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 1)
    }
}

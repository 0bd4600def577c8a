import QtQuick
import QtQuick.Controls
import QtTest
import Corvane

// The window as a desktop messenger: the list and the conversation side by
// side when wide, pages when narrow, the keys that move between chats, the
// length counter and each chat's draft.
TestCase {
    id: test
    name: "Window"
    when: windowShown

    property var window: null
    property var chats: ({})

    function initTestCase() {
        chats.ann = support.addChat("Ann", "1")
        chats.ben = support.addChat("Ben", "2")
        chats.cai = support.addChat("Cai", "3")
        const component = Qt.createComponent("qrc:/qt/qml/Corvane/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null, { width: 1000, height: 640 })
        verify(window)
        window.requestActivate()
        tryVerify(() => window.active)
        tryVerify(() => screen() !== null && list().count >= 3)
    }

    function cleanupTestCase() {
        window.destroy()
    }

    // The window system answers a resize a moment later.
    function resize(width) {
        // A late answer to an earlier resize can undo this one: ask again.
        for (let i = 0; i < 5 && window.width !== width; ++i) {
            window.width = width
            wait(200)
        }
        tryCompare(window, "width", width)
        tryCompare(window, "wide", width >= 800)
    }

    function init() {
        resize(1000)
        window.requestActivate()
        tryVerify(() => window.active)
        while (stack().depth > 1)
            stack().pop(null, StackView.Immediate)
        window.openChatId = ""
        if (screen().searchMode)
            screen().setSearchMode(false)
        tryCompare(pane(), "depth", 0)
    }

    function stack() { return findChild(window.contentItem, "stack") }
    function screen() { return findChild(window.contentItem, "chatListScreen") }
    function list() { return findChild(screen(), "chatListView") }
    function pane() { return findChild(window.contentItem, "conversationPane") }
    // The open conversation, in the pane or as a page.
    function conversation() {
        return window.wide ? pane().currentItem : stack().currentItem
    }
    function input() {
        const field = findChild(conversation(), "messageInput")
        verify(field, "no message field")
        return field
    }
    // With CORVANE_SHOTS_DIR set (scripts/screenshots), the window as it is now.
    function shot(name) {
        const dir = support.shotsDir()
        if (dir !== "") {
            wait(300) // let the page transitions settle
            grabImage(window.contentItem).save(dir + "/window-" + name + ".png") // throws when it fails
        }
    }

    function type(text) {
        for (const c of text)
            keyClick(c)
    }

    function test_wide_window_shows_the_list_and_the_conversation_side_by_side() {
        verify(window.wide)
        window.openConversation(chats.ben)
        compare(stack().depth, 1, "no page is pushed")
        tryVerify(() => pane().currentItem && pane().currentItem.chatId === chats.ben)
        const listRight = screen().mapToItem(window.contentItem, screen().width, 0).x
        const paneLeft = pane().mapToItem(window.contentItem, 0, 0).x
        verify(screen().visible && pane().visible)
        verify(listRight <= paneLeft, "the list " + listRight + " stands left of the pane " + paneLeft)
        verify(screen().width < window.width / 2)
        compare(screen().selectedChatId, chats.ben)
        verify(!findChild(pane().currentItem, "backButton").visible, "the list beside it is the way back")
        shot("wide-two-panes")

        // Escape leaves the conversation; the list stays.
        tryVerify(() => input().activeFocus)
        keyClick(Qt.Key_Escape)
        compare(window.openChatId, "")
        tryCompare(pane(), "depth", 0)
        verify(screen().visible)
        shot("wide-nothing-open")
    }

    function test_narrow_window_stacks_pages_and_a_resize_moves_the_conversation() {
        resize(600)
        verify(!window.wide)
        window.openConversation(chats.ann)
        tryCompare(stack(), "depth", 2)
        compare(stack().currentItem.chatId, chats.ann)
        verify(findChild(stack().currentItem, "backButton").visible)
        compare(screen().width, window.width, "the list is the whole page under it")
        shot("narrow-conversation")

        resize(1000)
        tryCompare(stack(), "depth", 1)
        tryVerify(() => pane().currentItem && pane().currentItem.chatId === chats.ann)

        resize(600)
        tryCompare(stack(), "depth", 2)
        compare(stack().currentItem.chatId, chats.ann)
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 1)
        compare(window.openChatId, "")
        shot("narrow-chat-list")
    }

    function test_keys_move_between_chats_and_to_the_search_data() {
        return [{ tag: "wide", width: 1000 }, { tag: "narrow", width: 600 }]
    }

    function test_keys_move_between_chats_and_to_the_search(data) {
        resize(data.width)
        const first = list().model.chatIdAt(0)
        const second = list().model.chatIdAt(1)
        keyClick(Qt.Key_Down, Qt.AltModifier)
        compare(window.openChatId, first, "with none open, Alt+Down opens the first chat")
        keyClick(Qt.Key_Down, Qt.AltModifier)
        compare(window.openChatId, second)
        tryVerify(() => conversation() && conversation().chatId === second)
        keyClick(Qt.Key_Up, Qt.AltModifier)
        compare(window.openChatId, first)
        keyClick(Qt.Key_Up, Qt.AltModifier)
        compare(window.openChatId, first, "the first chat stays at the top")
        if (!window.wide)
            compare(stack().depth, 2, "one page, replaced")

        keyClick(Qt.Key_K, Qt.ControlModifier)
        verify(screen().searchMode)
        tryVerify(() => findChild(screen(), "searchField").activeFocus)
        compare(stack().depth, 1)
    }

    function test_counter_shows_near_the_limit_and_a_longer_text_stays() {
        window.openConversation(chats.cai)
        tryVerify(() => conversation() !== null && conversation().chatId === chats.cai)
        const field = input()
        const counter = findChild(conversation(), "lengthCounter")
        verify(counter)
        const before = support.messageCount(chats.cai)

        field.text = "x".repeat(8999)
        verify(!counter.visible, "far from the limit")
        field.text = "x".repeat(9500)
        tryVerify(() => counter.visible)
        compare(counter.text, "9500 / 10000")

        field.text = "y".repeat(10001)
        tryCompare(counter, "text", "10001 / 10000")
        shot("wide-counter-over-the-limit")
        field.forceActiveFocus()
        keyClick(Qt.Key_Return)
        wait(50)
        compare(field.text.length, 10001, "the text stays in the field")
        compare(support.messageCount(chats.cai), before, "nothing is sent")

        field.text = "z".repeat(10000)
        keyClick(Qt.Key_Return)
        tryCompare(field, "text", "")
        tryVerify(() => support.messageCount(chats.cai) === before + 1)
        verify(!counter.visible)
    }

    function test_drafts_stay_with_their_chat_data() {
        return [{ tag: "wide", width: 1000 }, { tag: "narrow", width: 600 }]
    }

    function test_drafts_stay_with_their_chat(data) {
        resize(data.width)
        window.openConversation(chats.ann)
        tryVerify(() => conversation() && conversation().chatId === chats.ann)
        tryVerify(() => input().activeFocus)
        input().clear()
        type("half a thought")
        window.openConversation(chats.ben)
        tryVerify(() => conversation().chatId === chats.ben)
        compare(input().text, "", "another chat has its own field")
        window.openConversation(chats.ann)
        tryVerify(() => conversation().chatId === chats.ann)
        compare(input().text, "half a thought")
        input().clear()
    }
}

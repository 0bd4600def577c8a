import QtQuick
import QtQuick.Controls
import QtTest
import Corvane

// The settings screen, its dialogs and sheets, and the backup page in the
// app's own window: working values that only Save writes, switches that act
// at once, the language switching the whole interface, the twelve check
// boxes, and Escape closing each dialog and sheet before the page.
TestCase {
    id: test
    name: "Settings"
    when: windowShown

    property var window: null

    function initTestCase() {
        const component = Qt.createComponent("qrc:/qt/qml/Corvane/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        tryVerify(() => Settings.loaded)
    }

    function cleanupTestCase() {
        Settings.setLanguage("ru")
        window.destroy()
    }

    // Every test starts on the settings screen with nothing open.
    function init() {
        window.requestActivate()
        tryVerify(() => window.active)
        while (stack().depth > 1)
            stack().pop(null, StackView.Immediate)
        Settings.setLanguage("ru")
        window.openSettings()
        tryVerify(() => settings() !== null && stack().busy === false)
    }

    function stack() { return findChild(window.contentItem, "stack") }
    function settings() { return findChild(window.contentItem, "settingsScreen") }
    function backup() { return findChild(window.contentItem, "backupScreen") }
    function find(parent, name) {
        const item = findChild(parent, name)
        verify(item, "no " + name)
        return item
    }
    function inPopup(popup, name) {
        const item = (popup.footer && findChild(popup.footer, name)) || findChild(popup.contentItem, name)
        verify(item, "no " + name)
        return item
    }
    // Scrolls the page so that the item is in view, then clicks it.
    function click(item) {
        for (let p = item.parent; p; p = p.parent) {
            if (p.contentY !== undefined && p.contentHeight !== undefined && p.contentItem !== undefined) {
                const y = item.mapToItem(p.contentItem, 0, 0).y
                if (y < p.contentY || y + item.height > p.contentY + p.height) {
                    p.contentY = Math.max(0, Math.min(y - p.height / 2, p.contentHeight - p.height))
                    // Let the view settle: a press right after a jump is taken as a flick.
                    wait(100)
                }
                break
            }
        }
        waitForRendering(item)
        // Two clicks at one spot within the interval would be a double click.
        wait(Qt.styleHints.mouseDoubleClickInterval + 20)
        mouseClick(item)
    }
    function open(rowName, popupName) {
        const row = find(settings(), rowName)
        click(row)
        const popup = find(settings(), popupName)
        tryVerify(() => popup.opened)
        return popup
    }
    function escapeCloses(popup) {
        keyClick(Qt.Key_Escape)
        tryVerify(() => !popup.visible)
        compare(stack().depth, 2, "Escape closed the dialog, not the page")
    }

    function test_auto_delete_cancel_changes_nothing_and_save_writes() {
        Settings.setAutoDelete(false, "24h")
        let dialog = open("autoDeleteRow", "autoDeleteDialog")
        mouseClick(inPopup(dialog, "autoDeleteSwitch"))
        const box = inPopup(dialog, "timerBox")
        compare(box.currentIndex, 2)
        box.forceActiveFocus()
        keyClick(Qt.Key_Down)
        compare(dialog.timerValue, "7d")
        mouseClick(inPopup(dialog, "dismissButton"))
        tryVerify(() => !dialog.visible)
        compare(Settings.autoDeleteEnabled, false)
        compare(Settings.autoDeleteTimer, "24h")

        // Opened again: the stored values, not the discarded ones.
        dialog = open("autoDeleteRow", "autoDeleteDialog")
        compare(dialog.enabledValue, false)
        compare(dialog.timerValue, "24h")
        mouseClick(inPopup(dialog, "autoDeleteSwitch"))
        box.forceActiveFocus()
        keyClick(Qt.Key_Up)
        compare(dialog.timerValue, "1h")
        mouseClick(inPopup(dialog, "actButton"))
        tryVerify(() => !dialog.visible)
        compare(Settings.autoDeleteEnabled, true)
        compare(Settings.autoDeleteTimer, "1h")
        compare(find(settings(), "autoDeleteRow").subtitle, S.timer + ": " + S.autoDelete1h)
    }

    function test_auto_delete_timer_chosen_with_the_switch_off() {
        Settings.setAutoDelete(false, "24h")
        const dialog = open("autoDeleteRow", "autoDeleteDialog")
        const box = inPopup(dialog, "timerBox")
        box.forceActiveFocus()
        keyClick(Qt.Key_Down)
        mouseClick(inPopup(dialog, "actButton"))
        tryVerify(() => !dialog.visible)
        compare(Settings.autoDeleteEnabled, false)
        compare(Settings.autoDeleteTimer, "7d")
        compare(find(settings(), "autoDeleteRow").subtitle, S.disabled)
    }

    function test_a_stored_timer_outside_the_four_survives_save() {
        Settings.setAutoDelete(true, "90m")
        compare(find(settings(), "autoDeleteRow").subtitle, S.timer + ": 90m")
        const dialog = open("autoDeleteRow", "autoDeleteDialog")
        compare(inPopup(dialog, "timerBox").currentIndex, -1, "no entry selected")
        mouseClick(inPopup(dialog, "actButton"))
        tryVerify(() => !dialog.visible)
        compare(Settings.autoDeleteTimer, "90m")
        compare(Settings.autoDeleteEnabled, true)
    }

    function test_notification_switches_change_one_value_each() {
        Settings.setNotificationSound(true)
        Settings.setVibration(true)
        Settings.setMessagePreview(true)
        const sheet = open("notificationsRow", "notificationsSheet")
        const vibration = find(sheet.contentItem, "vibrationSwitch")
        mouseClick(vibration, vibration.width - 40, vibration.height / 2)
        tryCompare(Settings, "notificationsVibration", false)
        compare(Settings.notificationsSound, true)
        compare(Settings.notificationsPreview, true)
        verify(sheet.visible, "the sheet stays open")
        // The store changed elsewhere: the switch follows.
        Settings.setVibration(true)
        tryVerify(() => vibration.checkedValue === true)
        escapeCloses(sheet)
    }

    function test_language_picker_switches_the_whole_interface() {
        const sheet = open("languageRow", "languageSheet")
        const list = find(sheet.contentItem, "languageList")
        compare(list.count, 15)
        compare(sheet.current, "ru")
        list.positionViewAtIndex(1, ListView.Contain)
        const english = list.itemAtIndex(1)
        compare(english.modelData.code, "en")
        mouseClick(english)
        tryVerify(() => !sheet.visible)
        compare(S.languageCode, "en")
        compare(find(settings(), "languageRow").subtitle, "🇬🇧 English")
        compare(find(settings(), "keyRow").title, "Public Key")
        compare(Qt.application.layoutDirection, Qt.LeftToRight)

        Settings.setLanguage("ar")
        compare(find(settings(), "keyRow").title, S.publicKey)
        compare(Qt.application.layoutDirection, Qt.RightToLeft)
        verify(find(settings(), "keyRow").mirrored, "rows are laid out right to left")

        const again = open("languageRow", "languageSheet")
        compare(again.current, "ar", "the check mark is on the language in use")
        escapeCloses(again)
    }

    function test_send_key_picker() {
        Settings.setSendMode("enter")
        const sheet = open("sendModeRow", "sendModeSheet")
        compare(find(settings(), "sendModeRow").subtitle, S.sendModeEnter)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !sheet.visible)
        Settings.setSendMode("ctrlEnter")
        compare(find(settings(), "sendModeRow").subtitle, S.sendModeCtrlEnter)
        Settings.setSendMode("enter")
    }

    function test_escape_closes_every_dialog_and_sheet_before_the_page() {
        const popups = [["keyRow", "ownKeyDialog"], ["autoDeleteRow", "autoDeleteDialog"],
                        ["notificationsRow", "notificationsSheet"], ["languageRow", "languageSheet"],
                        ["sendModeRow", "sendModeSheet"], ["threatModelRow", "threatSheet"],
                        ["resetRow", "resetDialog"]]
        for (const [row, name] of popups)
            escapeCloses(open(row, name))
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 1)
    }

    function test_own_key_dialog_shows_the_whole_key() {
        const dialog = open("keyRow", "ownKeyDialog")
        compare(inPopup(dialog, "ownKeyText").text, Account.publicKey)
        escapeCloses(dialog)
    }

    function test_threat_model_labels_follow_the_impact() {
        const sheet = open("threatModelRow", "threatSheet")
        compare(Settings.impactTone(S.threatImpactLow), "low")
        compare(Settings.impactTone(S.threatImpactMedium), "medium")
        compare(Settings.impactTone(S.threatImpactHigh), "high")
        compare(sheet.height, sheet.available * 0.7)
        // Each impact label stands on its own title's line.
        const titles = [S.threatModelServer, S.threatModelMitm, S.threatModelMetadata, S.threatModelQuantum]
        const impacts = [S.threatImpactLow, S.threatImpactMedium, S.threatImpactMedium, S.threatImpactHigh]
        const labels = []
        function collect(item) {
            if (item.objectName === "impactLabel")
                labels.push(item)
            for (let k = 0; k < item.children.length; ++k)
                collect(item.children[k])
        }
        collect(sheet.contentItem)
        compare(labels.length, 4)
        for (let i = 0; i < 4; ++i) {
            const title = labels[i].parent.children[0]
            compare(title.text, titles[i])
            compare(labels[i].children[0].text, impacts[i])
            tryVerify(() => Math.abs(labels[i].mapToItem(null, 0, 0).y - title.mapToItem(null, 0, 0).y) < 6, 2000,
                      titles[i] + ": the impact label on the title's line")
        }
        escapeCloses(sheet)
    }

    // The recovery dialog of the backup page: wrong words are told in a
    // notice that says what is wrong; this account's own words recover it
    // and go back to the chat list.
    function test_recovery_from_the_backup_page_tells_its_outcome() {
        click(find(settings(), "backupRow"))
        tryVerify(() => backup() !== null && stack().busy === false)
        tryVerify(() => Backup.words.length === 12)
        const phrase = Backup.words.join(" ")
        const dialog = find(backup(), "recoveryDialog")
        const notice = findChild(window, "notice")
        verify(notice)

        click(find(backup(), "recoverFromPhraseButton"))
        tryVerify(() => dialog.opened)
        inPopup(dialog, "recoveryWords").text = "abandon ability able"
        mouseClick(inPopup(dialog, "actButton"))
        tryVerify(() => notice.visible)
        compare(notice.text, S.t("recoveryError") + ": " + S.t("recoveryWordCount").arg(3))
        compare(stack().depth, 3, "still on the backup page")
        // The notice covers the button at the bottom until it goes.
        tryVerify(() => !dialog.visible && !notice.visible, 10000)

        click(find(backup(), "recoverFromPhraseButton"))
        tryVerify(() => dialog.opened)
        inPopup(dialog, "recoveryWords").text = phrase
        mouseClick(inPopup(dialog, "actButton"))
        tryCompare(stack(), "depth", 1, 20000, "back on the chat list after the recovery")
    }

    // Ticks or unticks a box from the keyboard.
    function toggle(box) {
        box.forceActiveFocus()
        keyClick(Qt.Key_Space)
    }

    function test_backup_boxes_enable_the_confirmation() {
        click(find(settings(), "backupRow"))
        tryVerify(() => backup() !== null && stack().busy === false)
        const page = backup()
        tryVerify(() => Backup.words.length === 12)
        const first = find(page, "phraseWord1")
        const confirm = find(page, "confirmBackupButton")
        compare(first.text, "1. ••••••••")
        compare(find(page, "savedBox1").text, "1. ••••••••")
        click(find(page, "revealButton"))
        compare(first.text, "1. " + Backup.words[0])
        compare(find(page, "savedBox12").text, "12. " + Backup.words[11])
        // Each box by a click of the mouse: the first click on a box ticks it.
        for (let i = 1; i <= 12; ++i) {
            verify(!confirm.enabled, "disabled with " + (i - 1) + " boxes ticked")
            const box = find(page, "savedBox" + i)
            click(box)
            verify(box.checked, "box " + i + " ticked by one click")
        }
        verify(confirm.enabled)
        toggle(find(page, "savedBox7"))
        verify(!confirm.enabled, "disabled again when one is unticked")
        toggle(find(page, "savedBox7"))
        verify(confirm.enabled)

        click(confirm)
        const dialog = find(page, "confirmBackupDialog")
        tryVerify(() => dialog.opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !dialog.visible)
        compare(stack().depth, 3, "Escape closed the confirmation only")
        keyClick(Qt.Key_Escape)
        tryCompare(stack(), "depth", 2)
        tryVerify(() => Backup.words.length === 0, 5000, "the words are dropped with the page")
    }
}

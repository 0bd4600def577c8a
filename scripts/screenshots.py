#!/usr/bin/python3
"""Drives the desktop client through every screen and grabs the window.

Run by scripts/screenshots inside Xvfb and a private D-Bus session.
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
import window_driver as drive  # noqa: E402
from window_driver import button, shown  # noqa: E402

drive.DEADLINE = time.monotonic() + 3600
FAILED = []
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def client_log():
    """What the clients write, kept after the run for a look at a failure."""
    log = open(os.path.join(tempfile.gettempdir(), "corvane-shots-client.log"), "a+")
    log.seek(0, os.SEEK_END)
    return log


def shot(out, name):
    time.sleep(0.6)  # let animations settle
    window = subprocess.run("xdotool search --name '^Corvane' | head -1", shell=True, capture_output=True,
                            text=True).stdout.strip() or "root"
    subprocess.run(["import", "-window", window, os.path.join(out, name + ".png")], check=True)


def key(*keys):
    drive.focus_window()
    subprocess.run(["xdotool", "key"] + list(keys), check=True)


def catalogue(code):
    with open(os.path.join(ROOT, "src", "core", "i18n", "catalogue", code + ".json"), encoding="utf-8") as f:
        texts = json.load(f)
    with open(os.path.join(ROOT, "src", "core", "i18n", "catalogue", "ru.json"), encoding="utf-8") as f:
        russian = json.load(f)
    return {k: texts.get(k, v) for k, v in russian.items()}


def prepare(cli_bin, relay, work):
    """Dana (the desktop's profile) with chats in several scripts, unread
    messages from Carol and a contact, Eve, whose key has changed."""
    dana = drive.Cli(cli_bin, os.path.join(work, "dana"), relay)
    carol = drive.Cli(cli_bin, os.path.join(work, "carol"), relay)
    eve = drive.Cli(cli_bin, os.path.join(work, "eve"), relay)
    dana.run("register", "Dana")
    carol.run("register", "Carol Danforth-Whitmore of the Very Long Surname Family")
    eve.run("register", "Eve")
    dana_invite = dana.run("invite").stdout.strip()
    carol_invite = carol.run("invite").stdout.strip()
    dana_id = carol.run("add", "", dana_invite).stdout.strip()
    eve.run("add", "", dana_invite)
    for name in ["张伟", "محمد الأحمد", "🦊 Fox Team", "Émile Zola"]:
        dana.run("add", name, secrets.token_hex(32))
    # Dana knows Eve under a key Eve no longer has: Eve's next message is
    # held as a key change.
    eve_id = json.loads(eve.run("whoami").stdout)["user_id"]
    eve_chat = dana.run("add", "Eve", eve_id + secrets.token_hex(28)).stdout.strip()
    carol_id = dana.run("add", "", carol_invite).stdout.strip()
    listening = dana.start("listen", "--count", "3", "--seconds", "40")
    time.sleep(1.0)
    for text in ["Привет! Hello! مرحبا 👋",
                 "A long message that wraps over several lines, so the bubble must stay within three quarters "
                 "of the window and the words must wrap instead of running off the edge.",
                 "你好，世界 — こんにちは — 안녕하세요"]:
        carol.run("send", dana_id, text, "--wait", "delivered", "--timeout", "20")
    eve.run("send", dana_id, "It is me, with my new phone")
    listening.communicate(timeout=50)
    dana.run("send", carol_id, "Got it, thanks! ✅")
    return os.path.join(work, "dana"), carol, dana_id, eve_chat


def capture(corvane, profile, relay, lang, theme, out, carol, dana_id, eve_chat):
    texts = catalogue(lang)
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", CORVANE_THEME=theme)
    log = client_log()
    app_process = subprocess.Popen([corvane, "--profile", profile, "--relay", relay, "--language", lang], env=env,
                                   stdout=subprocess.DEVNULL, stderr=log)
    prefix = "%s-%s-" % (lang, theme)
    fab = texts["newChat"] + " / " + texts["newGroup"]
    try:
        app = drive.wait_for_client(app_process, log)
        drive.wait_for("the chat list", lambda: drive.find(app, "list item"), timeout=30)
        # A new message while the list is on show: an unread badge.
        carol.run("send", dana_id, "Are you there?", "--wait", "delivered", "--timeout", "20")
        time.sleep(1.0)
        shot(out, prefix + "01-chat-list")

        drive.click(drive.find(app, "push button", texts["searchHint"])[0])
        field = drive.wait_for("the search field", lambda: drive.find(app, "text", texts["searchHint"]))[0]
        drive.type_into(field, "a")
        shot(out, prefix + "02-search")
        drive.type_into(field, "qqq")
        shot(out, prefix + "02-search-nothing-found")
        drive.click(drive.find(app, "push button", texts["close"])[0])

        drive.click(drive.find(app, "push button", texts["moreOptions"])[0])
        item = drive.wait_for("the invite entry", lambda: drive.find(app, "menu item", texts["invite"]))[0]
        shot(out, prefix + "03-overflow-menu")
        drive.click(item)
        drive.wait_for("the invite dialog", lambda: drive.find(app, "push button", texts["copy"]))
        shot(out, prefix + "04-invite-dialog")
        key("Escape")
        drive.wait_for("the invite dialog to close", lambda: not drive.find(app, "push button", texts["copy"]))

        tile = drive.find(app, "list item")[0]
        e = tile.queryComponent().getExtents(0)
        subprocess.run(["xdotool", "mousemove", str(e.x + 120), str(e.y + e.height // 2), "click", "3"])
        entry = drive.wait_for("the delete entry", lambda: drive.find(app, "menu item", texts["deleteChat"]))[0]
        shot(out, prefix + "05-context-menu")
        drive.click(entry)
        no = drive.wait_for("the delete confirmation", lambda: drive.find(app, "push button", texts["no"]))[0]
        shot(out, prefix + "06-delete-confirmation")
        drive.click(no)
        drive.wait_for("the confirmation to close", lambda: not drive.find(app, "push button", texts["no"]))

        drive.click(drive.find(app, "push button", fab)[0])
        entry = drive.wait_for("the new chat entry", lambda: drive.find(app, None, texts["newChat"]))[-1]
        shot(out, prefix + "07-new-chat-sheet")
        drive.click(entry)
        name_field = drive.wait_for("the name field", lambda: drive.find(app, "text", texts["contactName"]))[0]
        drive.type_into(name_field, "Anna")
        shot(out, prefix + "08-new-chat-dialog")
        key_field = drive.find(app, None, texts["publicKey"])
        key_field = [n for n in key_field if n.getRoleName() in ("text", "entry", "paragraph")]
        if key_field:
            drive.type_into(key_field[0], "corvane:contact:" + "ab" * 32 + ":Anna Karenina", whole=False)
            # Read as soon as the name begins: the dialog opens while typing.
            drive.wait_for("the parsed contact", lambda: drive.find(app, "label", texts["addContact"]))
            shot(out, prefix + "09-parsed-contact")
            key("Escape")
            time.sleep(0.5)
        key("Escape")
        time.sleep(0.5)

        drive.click(drive.find(app, "push button", fab)[0])
        drive.click(drive.wait_for("the new group entry", lambda: drive.find(app, None, texts["newGroup"]))[-1])
        drive.wait_for("the group name field", lambda: drive.find(app, "text", texts["displayName"]))
        shot(out, prefix + "10-new-group-dialog")
        key("Escape")
        time.sleep(0.5)

        tile = drive.wait_for("Carol's chat", lambda: [t for t in drive.find(app, "list item")
                                                       if t.name.startswith("Carol")])[0]
        drive.click(tile)
        drive.wait_for("the conversation", lambda: drive.find(app, "text", texts["messageHint"]))
        typing = carol.start("typing", dana_id, "--seconds", "8")
        drive.wait_for("the typing line", lambda: drive.find(app, "label", texts["typing"]), timeout=15)
        shot(out, prefix + "11-conversation")
        drive.click(drive.find(app, "push button", texts["call"])[0])
        shot(out, prefix + "11-conversation-call-notice")
        typing.communicate(timeout=20)
        drive.click(drive.find(app, "push button", texts["verification"])[0])
        drive.wait_for("verification", lambda: drive.find(app, "push button", texts["confirmMatch"]))
        shot(out, prefix + "12-verification")
        key("Escape")
        drive.wait_for("the conversation", lambda: drive.find(app, "text", texts["messageHint"]))
        key("Escape")

        try:
            # The list slides back in after the conversation closes; a click
            # before it has settled lands beside the tile.
            drive.wait_for("the chat list", lambda: not drive.find(app, "text", texts["messageHint"]))
            time.sleep(0.6)
            tile = drive.wait_for("Eve's chat",
                                  lambda: [t for t in drive.find(app, "list item") if t.name == "Eve"])[0]
            drive.click(tile)
            strip = drive.wait_for("the key change strip",
                                   lambda: drive.find(app, "push button", texts["keyChangedWarning"]))[0]
            shot(out, prefix + "13-conversation-key-change")
            drive.click(strip)
            drive.wait_for("the key decision", lambda: drive.find(app, "push button", texts["acceptNewKey"]))
            shot(out, prefix + "14-verification-key-change")
            # Back to the conversation, the list beside it, for the layouts.
            key("Escape")
            drive.wait_for("the key decision to close",
                           lambda: not drive.shown(drive.find(app, "push button", texts["acceptNewKey"])))
        except SystemExit:
            # The other languages and themes are still worth having; the run
            # fails at the end.
            FAILED.append(prefix + "key change")
        try:
            capture_reading(app, texts, prefix, out, carol, dana_id)
        except (SystemExit, Exception):
            FAILED.append(prefix + "reading")
        try:
            capture_layouts(app, texts, prefix, out)
        except (SystemExit, Exception):
            # A node that left the tree while it was used: the run goes on.
            FAILED.append(prefix + "layouts")
        try:
            capture_settings(app, texts, prefix, out, carol)
        except SystemExit:
            FAILED.append(prefix + "settings")
    finally:
        app_process.terminate()
        app_process.wait(timeout=10)


def window_size(width, height):
    window = subprocess.run("xdotool search --name '^Corvane' | head -1", shell=True, capture_output=True,
                            text=True).stdout.strip()
    subprocess.run(["xdotool", "windowsize", "--sync", window, str(width), str(height)], check=False, timeout=10)
    time.sleep(0.6)


def open_chat(app, name):
    """Opens the chat whose tile starts with `name`, until its header shows it:
    right after a resize a tile may still report where it stood before, and a
    click there opens another chat."""
    def in_tile(node):
        for _ in range(8):
            node = node.parent
            if node is None:
                return False
            if node.getRoleName() == "list item":
                return True
        return False

    def opened():
        if [label for label in drive.shown(drive.find(app, "label"))
                if (label.name or "").startswith(name) and not in_tile(label)]:
            return True
        tiles = [t for t in drive.shown(drive.find(app, "list item")) if t.name.startswith(name)]
        if tiles:
            drive.click(tiles[0])
        return False
    drive.wait_for("the chat of " + name, opened, step=0.5)


def empty_draft(app, texts):
    """Empties the message field on show (the chat's draft is kept across
    starts). Found afresh: a resize may rebuild the conversation."""
    field = drive.wait_for("the message field",
                           lambda: drive.shown(drive.find(app, "text", texts["messageHint"])))[0]
    if not drive.text_of(field):
        return field
    field.queryComponent().grabFocus()
    drive.focus_window()
    key("ctrl+a")
    key("Delete")
    drive.wait_for("the field to empty", lambda: drive.text_of(field) == "", timeout=30)
    return field


def capture_layouts(app, texts, prefix, out):
    """Two panes on a wide window, pages on a narrow one, a message that could
    not be sent (a contact the relay does not know) and the length counter."""
    window_size(1200, 720)
    open_chat(app, "Carol")
    drive.wait_for("the conversation", lambda: drive.find(app, "text", texts["messageHint"]))
    shot(out, prefix + "15-wide-two-panes")

    open_chat(app, "Émile Zola")
    field = empty_draft(app, texts)
    drive.type_into(field, "Bonjour !", enter=True)
    drive.wait_for("retry", lambda: drive.find(app, "push button", texts["retry"]), timeout=20)
    shot(out, prefix + "16-failed-message")
    field.queryComponent().grabFocus()
    drive.focus_window()
    subprocess.run(["xdotool", "type", "--delay", "0", "x" * 9100], check=True, timeout=300)
    # Typed keys queue up on a busy machine: the counter shows once they are all in.
    drive.wait_for("the counter", lambda: drive.find(app, "label", contains=" / 10000"), timeout=180)
    shot(out, prefix + "17-length-counter")

    window_size(600, 720)
    # Pages under the current one stay in the tree: only what shows counts.
    drive.wait_for("the conversation as a page",
                   lambda: not drive.shown(drive.find(app, "list item", "Émile Zola")))
    shot(out, prefix + "18-narrow-conversation-with-draft")
    # Drafts outlive the app: the next language and theme start without it.
    empty_draft(app, texts)
    key("Escape")
    drive.wait_for("the chat list", lambda: not drive.shown(drive.find(app, "text", texts["messageHint"])))
    shot(out, prefix + "19-narrow-chat-list")
    window_size(960, 680)


def right_click(node, dx=40):
    """A right click `dx` from the node's left edge, or at its centre."""
    e = node.queryComponent().getExtents(0)
    x = e.x + (e.width // 2 if dx is None else dx)
    subprocess.run(["xdotool", "mousemove", str(x), str(e.y + e.height // 2), "click", "3"], check=True)


def bubble_text(app, text):
    """The text of the bubble whose message contains `text`: a bubble stands at
    either side of its row (and the other way round in Arabic), its text is
    where a right click surely lands."""
    def row_of(node):
        for _ in range(6):
            node = node.parent
            if node is None or node.getRoleName() == "list item":
                return node
        return None
    return [label for label in drive.shown(drive.find(app, "label", contains=text))
            if row_of(label) is not None and row_of(label).name == label.name]


def capture_reading(app, texts, prefix, out, carol, dana_id):
    """Messages found by the search (wide and narrow), the found one opened
    and marked, the message menu (wide and narrow) and the info of a received
    and a sent message, pinned and muted chats, and the jump to the newest
    with the count of messages that came meanwhile."""
    for width, name in ((1200, "30-message-search-wide"), (600, "30-message-search-narrow")):
        window_size(width, 720)
        key("Escape")
        key("ctrl+k")
        field = drive.wait_for("the search field", lambda: drive.shown(drive.find(app, "text", texts["searchHint"])))[0]
        drive.type_into(field, "hello")
        result = drive.wait_for("a message result", lambda: drive.shown(
            drive.find(app, "list item", contains=": Привет")))[0]
        shot(out, prefix + name)
    drive.click(result)
    bubble = drive.wait_for("the found message", lambda: drive.shown(
        drive.find(app, "list item", contains="Hello!")))[0]
    shot(out, prefix + "31-search-result-opened")
    right_click(drive.wait_for("the found message's text", lambda: bubble_text(app, "Hello!"))[0], dx=None)
    info = drive.wait_for("the message menu", lambda: drive.shown(drive.find(app, "menu item", texts["messageInfo"])))[0]
    shot(out, prefix + "32-message-menu")
    drive.click(info)
    drive.wait_for("the message info", lambda: drive.shown(drive.find(app, "label", texts["infoTravel"])))
    shot(out, prefix + "33-message-info")
    key("Escape")
    drive.wait_for("the info to close", lambda: not drive.shown(drive.find(app, "label", texts["infoTravel"])))
    # A message Dana sent: when it was delivered, how it was sealed.
    right_click(drive.wait_for("Dana's message", lambda: bubble_text(app, "Got it, thanks!"))[0], dx=None)
    info = drive.wait_for("the message menu", lambda: drive.shown(drive.find(app, "menu item", texts["messageInfo"])))[0]
    drive.click(info)
    drive.wait_for("the message info", lambda: drive.shown(drive.find(app, "label", texts["infoTravel"])))
    shot(out, prefix + "33-message-info-sent")
    key("Escape")
    drive.wait_for("the info to close", lambda: not drive.shown(drive.find(app, "label", texts["infoTravel"])))
    # Narrow: the conversation is a page, and the menu fits it.
    window_size(600, 720)
    right_click(drive.wait_for("the message", lambda: bubble_text(app, "Hello!"))[0], dx=None)
    drive.wait_for("the message menu", lambda: drive.shown(drive.find(app, "menu item", texts["messageInfo"])))
    shot(out, prefix + "32-message-menu-narrow")
    key("Escape")
    # Low enough that the conversation scrolls; Carol writes twice meanwhile.
    window_size(1200, 420)
    scroll(up=True, times=15)
    drive.wait_for("the jump button", lambda: drive.shown(drive.find(app, "push button", texts["jumpToNewest"])),
                   timeout=10)
    for text in ("Still there?", "Scroll down 👇"):
        carol.run("send", dana_id, text, "--wait", "delivered", "--timeout", "20")
    count = texts["newMessagesCount"].replace("%1", "2")
    drive.wait_for("the count of new messages", lambda: [b for b in drive.shown(
        drive.find(app, "push button", texts["jumpToNewest"])) if b.description == count], timeout=20)
    shot(out, prefix + "34-jump-to-newest")
    drive.click(drive.find(app, "push button", texts["jumpToNewest"])[0])
    window_size(1200, 720)
    # The search is still on: the tiles below are the whole list again.
    field = drive.shown(drive.find(app, "text", texts["searchHint"]))
    if field:
        drive.click(drive.shown(drive.find(app, "push button", texts["close"]))[0])
        drive.wait_for("the search to close", lambda: not drive.shown(drive.find(app, "text", texts["searchHint"])))

    # Pinned and muted: from the tile menu, then back.
    def tile_menu(name, entry):
        tile = drive.wait_for(name, lambda: [t for t in drive.shown(drive.find(app, "list item")) if t.name == name])[0]
        right_click(tile, dx=120)
        item = drive.wait_for(entry, lambda: drive.shown(drive.find(app, "menu item", texts[entry])))[0]
        return item
    drive.click(tile_menu("Émile Zola", "pinChat"))
    item = tile_menu("Eve", "muteChat")
    shot(out, prefix + "35-chat-menu-pin-mute")
    drive.click(item)
    time.sleep(0.5)
    shot(out, prefix + "36-pinned-and-muted")
    drive.click(tile_menu("Émile Zola", "unpinChat"))
    drive.click(tile_menu("Eve", "unmuteChat"))
    window_size(600, 720)
    key("Escape")
    drive.wait_for("the chat list", lambda: not drive.shown(drive.find(app, "text", texts["messageHint"])))
    tile_menu("Eve", "muteChat")
    shot(out, prefix + "35-chat-menu-narrow")
    key("Escape")
    window_size(960, 680)


def scroll(up=False, times=10):
    drive.focus_window()
    window = subprocess.run("xdotool search --name '^Corvane' | head -1", shell=True, capture_output=True,
                            text=True).stdout.strip()
    if window:
        subprocess.run("xdotool mousemove --window %s 480 400" % window, shell=True)
    subprocess.run(["xdotool", "click", "--repeat", str(times), "--delay", "30", "4" if up else "5"], check=True)
    time.sleep(0.4)


def capture_settings(app, texts, prefix, out, carol):
    """The settings screen, each of its dialogs and sheets, and the backup
    page with its recovery dialog."""
    for _ in range(5):
        if shown(drive.find(app, "push button", texts["settings"])):
            break
        key("Escape")
        time.sleep(0.8)
    drive.click(button(app, texts["settings"]))
    button(app, texts["publicKey"])
    shot(out, prefix + "20-settings")
    scroll()
    shot(out, prefix + "20-settings-bottom")
    scroll(up=True)

    def popup(row, ready, name):
        drive.click(button(app, texts[row]))
        drive.wait_for(name, ready)
        shot(out, prefix + name)
        key("Escape")
        time.sleep(0.8)

    popup("publicKey", lambda: drive.find(app, "push button", texts["copy"]), "21-own-key")
    popup("autoDeleteMessages", lambda: drive.find(app, None, texts["enableAutoDelete"]), "22-auto-delete")
    popup("notifications", lambda: drive.find(app, None, texts["vibration"]), "23-notifications")
    popup("language", lambda: drive.find(app, "list item", "🇷🇺 Русский"), "24-language")
    popup("sendMode", lambda: drive.find(app, "list item", texts["sendModeCtrlEnter"]), "25-send-mode")
    # Qt 6.4 gives the sheet's heading the label role: wait for its first item.
    popup("threatModel", lambda: drive.find(app, "panel", contains=texts["threatModelServer"]), "26-threat-model")
    popup("resetAccount", lambda: drive.find(app, "push button", texts["reset"]), "27-reset-confirm")
    scroll(up=True)

    drive.click(button(app, texts["backup"]))
    drive.wait_for("the hidden words", lambda: drive.find(app, "label", "1. ••••••••"))
    shot(out, prefix + "28-backup")
    drive.click(button(app, texts["showWords"]))
    time.sleep(0.3)
    shot(out, prefix + "28-backup-revealed")
    scroll()
    shot(out, prefix + "28-backup-bottom")
    drive.click(button(app, texts["recoverFromPhrase"]))
    field = drive.wait_for("the words field", lambda: drive.find(app, "text", texts["wordsPlaceholder"]))[0]
    shot(out, prefix + "29-recovery-dialog")
    drive.type_into(field, "abandon ability able")
    drive.click(button(app, texts["recover"]))
    drive.wait_for("the notice of the wrong words",
                   lambda: shown(drive.find(app, None, contains=texts["recoveryError"])))
    shot(out, prefix + "29-recovery-wrong-words")
    # The notice covers the button at the bottom until it goes by itself.
    drive.wait_for("the notice to go", lambda: not shown(drive.find(app, None, contains=texts["recoveryError"])),
                   timeout=15)
    # Another account's words: the question before anything is replaced.
    drive.click(button(app, texts["recoverFromPhrase"]))
    field = drive.wait_for("the words field", lambda: drive.find(app, "text", texts["wordsPlaceholder"]))[0]
    drive.type_into(field, carol.run("phrase").stdout.strip())
    drive.click(button(app, texts["recover"]))
    button(app, texts["replaceAccount"])
    shot(out, prefix + "29-recovery-other-account")
    key("Escape")
    time.sleep(0.8)
    key("Escape")
    time.sleep(0.8)


def capture_registration(corvane, relay, lang, theme, out, work):
    profile = os.path.join(work, "fresh-%s-%s" % (lang, theme))
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", CORVANE_THEME=theme)
    log = client_log()
    process = subprocess.Popen([corvane, "--profile", profile, "--relay", relay, "--language", lang], env=env,
                               stdout=subprocess.DEVNULL, stderr=log)
    texts = catalogue(lang)
    prefix = "%s-%s-" % (lang, theme)
    try:
        app = drive.wait_for_client(process, log)
        field = drive.wait_for("the name field", lambda: drive.find(app, "text", texts["displayName"]))[0]
        time.sleep(1.0)
        shot(out, prefix + "00-registration")
        drive.click(button(app, texts["alreadyHaveAccount"]))
        drive.wait_for("the recovery dialog", lambda: drive.find(app, "text", texts["wordsPlaceholder"]))
        shot(out, prefix + "00-registration-recovery")
        key("Escape")
        time.sleep(0.6)
        drive.type_into(field, "Ada")
        drive.click(drive.find(app, "push button", texts["createAccount"])[0])
        time.sleep(0.2)
        shot(out, prefix + "00-registration-steps")
        drive.wait_for("the empty chat list", lambda: drive.find(app, "label", texts["noChats"]), timeout=30)
        time.sleep(0.5)
        shot(out, prefix + "00-empty-chat-list")
    finally:
        process.terminate()
        process.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--languages", default="ru,en,ar")
    parser.add_argument("--themes", default="light,dark")
    args = parser.parse_args()
    corvane = os.path.join(args.bin, "corvane")
    work = tempfile.mkdtemp(prefix="corvane-shots-")
    processes = []
    try:
        relay, address = drive.start_relay(os.path.join(args.bin, "corvane-relay"), os.path.join(work, "relay"))
        processes.append(relay)
        profile, carol, dana_id, eve_chat = prepare(os.path.join(args.bin, "corvane-cli"), address, work)
        for lang in args.languages.split(","):
            for theme in args.themes.split(","):
                print("screens in", lang, theme, flush=True)
                capture_registration(corvane, address, lang, theme, args.out, work)
                capture(corvane, profile, address, lang, theme, args.out, carol, dana_id, eve_chat)
    finally:
        drive.stop(processes)
        shutil.rmtree(work, ignore_errors=True)
    if FAILED:
        print("FAIL: not captured: " + ", ".join(FAILED), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Backup and recovery in a real window, driven through the accessibility tree.

Run inside Xvfb and a private D-Bus session (see CMakeLists.txt). The desktop
registers; a corvane-cli contact writes to it; the desktop reads its phrase on
the backup page, ticks its twelve boxes with one click each and confirms the
backup, logs out through the settings screen, recovers from the
phrase through "I already have an account" on the registration screen, shows
the same user id, and then exchanges messages with the same contact.
"""

import json
import os
import re
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_driver as drive  # noqa: E402
from window_driver import (at_rest, button, click, contact_adds, fail, find, gone, register_desktop,  # noqa: E402
                           shown, type_into, wait_for)

drive.DEADLINE = time.monotonic() + 200


def main():
    args, texts = drive.window_test_arguments()
    with drive.desktop_beside_a_contact(args, "corvane-recovery-") as session:
        app, desktop_cli, carol = session.app, session.desktop_cli, session.carol
        invite = register_desktop(app, texts, desktop_cli)
        user_id = json.loads(desktop_cli.run("whoami").stdout)["user_id"]

        # A contact writes before the logout.
        carol_key, desktop_id = contact_adds(carol, invite)
        carol.run("send", desktop_id, "Before you go", "--wait", "delivered", "--timeout", "40")
        wait_for("the contact's chat", lambda: find(app, "list item", carol_key[:12]), timeout=30)

        # The phrase, read from the backup page once revealed.
        click(button(app, texts["settings"]))
        click(button(app, texts["backup"]))
        hidden = wait_for("the hidden words", lambda: [n for n in find(app, "label") if n.name == "1. ••••••••"])
        if not hidden:
            fail("the words were not hidden at first")
        click(button(app, texts["showWords"]))

        def words():
            found = {}
            for node in find(app, "label"):
                match = re.match(r"^(\d+)\. ([a-z]+)$", node.name or "")
                if match:
                    found[int(match.group(1))] = match.group(2)
            return [found[i] for i in range(1, 13)] if len(found) == 12 else None
        phrase = wait_for("the 12 words", words)

        # The twelve boxes, each ticked by one click, allow the confirmation
        # (Qt 6.4 does not tell the accessibility tree that a control is
        # disabled: the Qt Quick test covers the button before the last box).
        for number, word in enumerate(phrase, 1):
            box = button(app, "%d. %s" % (number, word), role="check box")
            click(box)
            wait_for("box %d ticked by one click" % number,
                     lambda: box.getState().contains(pyatspi.STATE_CHECKED), timeout=5)
        click(button(app, texts["confirmBackup"]))
        click(wait_for("the confirmation dialog", lambda: shown(find(app, "push button", texts["yesSaved"])))[0])
        wait_for("the notice of the confirmed backup", lambda: find(app, None, texts["backupConfirmed"]))

        # Back to the settings, then log out there.
        click(button(app, texts["back"]))
        click(button(app, texts["logout"]))
        # The account gate closes the pages above it and shows the registration screen.
        wait_for("the registration screen", lambda: shown(find(app, "push button", texts["alreadyHaveAccount"])),
                 timeout=30)
        if desktop_cli.run("whoami", check=False).returncode == 0:
            fail("an identity is still stored after the logout")

        # Recovery from the registration screen.
        click(button(app, texts["alreadyHaveAccount"]))
        field = wait_for("the words field", lambda: find(app, "text", texts["wordsPlaceholder"]))[0]
        type_into(field, "  " + "  ".join(phrase) + " ")
        click(button(app, texts["recover"]))
        wait_for("the chat list again", lambda: find(app, "label", texts["noChats"]), timeout=30)
        click(button(app, texts["settings"]))
        wait_for("the same user id on the settings screen",
                 lambda: find(app, "label", "ID: " + user_id), timeout=20)
        wait_for("the recovered name", lambda: find(app, "label", texts["recoveredUser"]))
        click(button(app, texts["back"]))

        # The same contact again: the desktop adds it and writes first (its old
        # sessions went with the logout); the contact answers.
        fab = texts["newChat"] + " / " + texts["newGroup"]
        click(button(app, fab))
        entry = wait_for("the new chat entry", lambda: shown(find(app, "list item", texts["newChat"])))[0]
        at_rest(entry)  # the sheet slides in
        click(entry)
        name_field = wait_for("the contact name field", lambda: find(app, "text", texts["contactName"]))[0]
        type_into(name_field, "Carol")
        key_field = [n for n in find(app, None, texts["publicKey"]) if n.getRoleName() in ("text", "entry")][0]
        type_into(key_field, carol_key)
        create = button(app, texts["create"])
        click(create)
        # A click while the dialog is still fading out lands on its overlay.
        wait_for("the new chat dialog to close", lambda: gone(create), timeout=10)
        tile = wait_for("Carol's chat", lambda: find(app, "list item", contains="Carol"), timeout=20)[0]
        at_rest(tile)
        click(tile)
        hello = "Back again, 7 words later"
        message_field = wait_for("the message field", lambda: find(app, "text", texts["messageHint"]))[0]
        type_into(message_field, hello, enter=True)
        heard = carol.run("listen", "--count", "1", "--seconds", "40", timeout=60)
        lines = [json.loads(line) for line in heard.stdout.splitlines() if line.strip()]
        if [line.get("text") for line in lines] != [hello]:
            fail("the contact heard %r" % lines)
        answer = "Welcome back"
        carol.run("send", desktop_id, answer, "--wait", "delivered", "--timeout", "40")
        wait_for("the contact's answer", lambda: find(app, "list item", answer), timeout=30)
        print("PASS")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Backup and recovery in a real window, driven through the accessibility tree.

Run inside Xvfb and a private D-Bus session (see CMakeLists.txt). The desktop
registers; a corvane-cli contact writes to it; the desktop reads its phrase on
the backup page, logs out through the settings screen, recovers from the
phrase through "I already have an account" on the registration screen, shows
the same user id, and then exchanges messages with the same contact.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_window_test as drive  # noqa: E402
from desktop_window_test import Cli, click, fail, find, type_into, wait_for  # noqa: E402

drive.DEADLINE = time.monotonic() + 200


def shown(nodes):
    """The nodes on screen: pages under the current one stay in the tree."""
    return [n for n in nodes if n.getState().contains(drive.pyatspi.STATE_SHOWING)]


def button(app, name):
    """The button, scrolled into the window first when it lies below it
    (a row scrolled out of its page is not showing)."""
    for _ in range(20):
        nodes = wait_for("the button " + name, lambda: find(app, "push button", name))
        frame = find(app, "frame")[0].queryComponent().getExtents(drive.pyatspi.DESKTOP_COORDS)
        for node in shown(nodes):
            e = node.queryComponent().getExtents(drive.pyatspi.DESKTOP_COORDS)
            if e.height > 0 and e.y + e.height <= frame.y + frame.height:
                return node
        subprocess.run(["xdotool", "mousemove", str(frame.x + frame.width // 2), str(frame.y + frame.height // 2),
                        "click", "--repeat", "3", "5"], check=True)
        time.sleep(0.4)
    fail("could not scroll to " + name)


def key(*keys):
    drive.focus_window()
    subprocess.run(["xdotool", "key"] + list(keys), check=True)


def main():
    args, texts = drive.arguments()

    work = tempfile.mkdtemp(prefix="corvane-recovery-")
    processes = []
    desktop_log = None
    try:
        relay, address = drive.start_relay(args.relay, os.path.join(work, "relay"))
        processes.append(relay)
        desktop_profile = os.path.join(work, "desktop")
        desktop, desktop_log, app = drive.start_desktop(args.corvane, desktop_profile, address, work)
        processes.append(desktop)
        desktop_cli = Cli(args.cli, desktop_profile, address)
        carol = Cli(args.cli, os.path.join(work, "carol"), address)

        name_field = wait_for("the name field", lambda: find(app, "text", texts["displayName"]))[0]
        type_into(name_field, "Dana Desk")
        click(button(app, texts["createAccount"]))
        wait_for("the chat list", lambda: find(app, "label", texts["noChats"]), timeout=30)
        invite = wait_for("the desktop's invite", lambda: desktop_cli.run("invite", check=False).stdout.strip())
        user_id = json.loads(desktop_cli.run("whoami").stdout)["user_id"]

        # A contact writes before the logout.
        carol.run("register", "Carol")
        carol_key = json.loads(carol.run("whoami").stdout)["x25519_public_key"]
        desktop_id = carol.run("add", "", invite).stdout.strip()
        carol.run("send", desktop_id, "Before you go", "--wait", "delivered", "--timeout", "40")
        wait_for("the contact's chat, named after her", lambda: find(app, "list item", "Carol"), timeout=30)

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
        click(wait_for("the new chat entry", lambda: shown(find(app, "list item", texts["newChat"])))[0])
        name_field = wait_for("the contact name field", lambda: find(app, "text", texts["contactName"]))[0]
        type_into(name_field, "Carol")
        key_field = [n for n in find(app, None, texts["publicKey"]) if n.getRoleName() in ("text", "entry")][0]
        type_into(key_field, carol_key)
        click(button(app, texts["create"]))
        click(wait_for("Carol's chat", lambda: find(app, "list item", contains="Carol"), timeout=20)[0])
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
    except SystemExit as failure:
        if failure.code == 1 and desktop_log is not None:
            desktop_log.seek(0)
            print("desktop log (end):\n" + desktop_log.read()[-3000:], file=sys.stderr)
        raise
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The desktop window as a desktop messenger, driven through the accessibility tree.

Run inside Xvfb and a private D-Bus session (see CMakeLists.txt). A corvane-cli
contact writes first: the desktop's chat is named after the contact (not after
a key) and marked unverified; opened on a wide window, the conversation stands
beside the list. A second start on the same profile raises the window and exits
0, leaving one window. Then the relay goes away: the desktop writes three
messages, which wait (with their status said), the desktop is closed and opened
again, the relay comes back, and the contact receives the three in order,
exactly once, while the desktop shows them delivered.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_driver import (Cli, click, contact_adds, fail, find, register_desktop, start_desktop,  # noqa: E402
                           start_relay, text_of, type_into, wait_for, window_test_arguments)


def start_relay_on(binary, data_dir, address):
    """The relay again, on the port it had, with its data."""
    port = address.rsplit(":", 1)[1]
    relay = subprocess.Popen([binary, "--bind", "127.0.0.1", "--port", port, "--data-dir", data_dir],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = relay.stdout.readline()
    if "listening" not in line:
        fail("the relay did not come back on port %s: %r" % (port, line))
    return relay


def extents(node):
    import pyatspi
    return node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()


def apps_named(name="corvane"):
    import pyatspi
    desk = pyatspi.Registry.getDesktop(0)
    return [desk.getChildAtIndex(i) for i in range(desk.childCount)
            if desk.getChildAtIndex(i) is not None and desk.getChildAtIndex(i).name == name]


def main():
    args, texts = window_test_arguments()

    work = tempfile.mkdtemp(prefix="corvane-window-")
    processes = []
    try:
        relay_dir = os.path.join(work, "relay")
        relay, address = start_relay(args.relay, relay_dir)
        processes.append(relay)
        desktop_profile = os.path.join(work, "desktop")
        desktop, _, app = start_desktop(args.corvane, desktop_profile, address, work)
        processes.append(desktop)
        carol = Cli(args.cli, os.path.join(work, "carol"), address)
        invite = register_desktop(app, texts, Cli(args.cli, desktop_profile, address))
        _, desktop_id = contact_adds(carol, invite, "Carol Contact")

        # A stranger writes first: the chat is named after them.
        carol.run("send", desktop_id, "Hi, it is Carol", "--wait", "delivered", "--timeout", "60", timeout=90)
        tile = wait_for("the stranger's chat, named after her",
                        lambda: find(app, "list item", "Carol Contact"), timeout=40)[0]

        # Wide window: the conversation opens beside the list.
        click(tile)
        field = wait_for("the message field", lambda: find(app, "text", texts["messageHint"]))[0]
        wait_for("the message in the conversation", lambda: find(app, "list item", "Hi, it is Carol"))
        wait_for("the unverified mark", lambda: find(app, "label", contains=texts["unverified"]))
        tile = find(app, "list item", "Carol Contact")[0]
        if not (extents(tile).x + extents(tile).width <= extents(field).x and extents(tile).width > 0):
            fail("the list (%s) and the conversation (%s) are not side by side"
                 % (extents(tile).x, extents(field).x))
        if not find(app, "list item", "Carol Contact"):
            fail("the list went away when the conversation opened")

        # A second start on the profile raises this window and ends with 0.
        second = subprocess.run([args.corvane, "--profile", desktop_profile, "--relay", address],
                                env=dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"),
                                capture_output=True, text=True, timeout=30)
        if second.returncode != 0:
            fail("the second start exited %d: %s" % (second.returncode, second.stderr.strip()))
        # The second process has ended, so whatever it registered leaves the
        # bus: one window stays, the first one's.
        wait_for("one window after the second start", lambda: len(apps_named()) == 1, timeout=20)
        if desktop.poll() is not None:
            fail("the first window went away at the second start")

        # The relay goes away; three messages are written and wait.
        stop(relay)
        written = ["one while away", "two while away", "three while away"]
        for text in written:
            type_into(field, text, enter=True)
            wait_for("the field to empty", lambda: text_of(field) == "", timeout=10)
        for text in written:
            wait_for("%r in the conversation" % text, lambda: find(app, "list item", text), timeout=10)
        wait_for("three waiting marks",
                 lambda: len(find(app, None, texts["messageWaiting"])) >= 3, timeout=20)

        # The app is closed (as a desktop session ends it: SIGTERM, which
        # quits once its changes are on disk) and opened again; then the
        # relay comes back.
        stop(desktop)
        desktop, _, app = start_desktop(args.corvane, desktop_profile, address, work)
        processes.append(desktop)
        relay = start_relay_on(args.relay, relay_dir, address)
        processes.append(relay)
        heard = carol.run("listen", "--count", "3", "--seconds", "60", timeout=90)
        lines = [json.loads(line) for line in heard.stdout.splitlines() if line.strip()]
        if [line.get("text") for line in lines] != written:
            fail("the contact heard %r" % [line.get("text") for line in lines])
        # Whatever else waits at the relay for the contact (a second copy)
        # would come now: sync ends once the relay has handed everything out.
        again = carol.run("sync", timeout=60)
        if again.stdout.strip():
            fail("the contact heard more: %r" % again.stdout)
        click(wait_for("the chat after the restart", lambda: find(app, "list item", "Carol Contact"))[0])
        wait_for("the three delivered", lambda: len(find(app, None, "delivered")) >= 3, timeout=40)
        print("PASS")
    finally:
        for process in reversed(processes):
            stop(process)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

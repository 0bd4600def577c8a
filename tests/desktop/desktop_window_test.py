#!/usr/bin/python3
"""The desktop client in a real window, driven through the accessibility tree.

Run inside Xvfb and a private D-Bus session (see CMakeLists.txt). The desktop
registers through its registration screen; a corvane-cli contact adds it and
sends a message; the message shows in the chat list and the conversation; the
desktop replies by typing and Enter; the contact receives the exact text, and
its own message turns read once the desktop has shown it.
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_driver as drive  # noqa: E402
from window_driver import (click, contact_adds, fail, find, register_desktop, text_of, type_into,  # noqa: E402
                           wait_for)


def main():
    args, texts = drive.window_test_arguments()
    with drive.desktop_beside_a_contact(args, "corvane-window-") as session:
        app, carol = session.app, session.carol
        # Registration through the screen.
        invite = register_desktop(app, texts, session.desktop_cli)

        # A contact adds the desktop and sends; its send waits for "read".
        carol_key, desktop_id = contact_adds(carol, invite)
        hello = "Hello from the command line"
        sending = carol.start("send", desktop_id, hello, "--wait", "read", "--timeout", "90")
        session.processes.append(sending)

        tile = wait_for("the contact's chat in the list",
                        lambda: find(app, "list item", carol_key[:12]), timeout=40)[0]
        click(tile)
        wait_for("the message in the conversation", lambda: find(app, "list item", hello), timeout=20)
        try:
            out, err = sending.communicate(timeout=max(5, drive.DEADLINE - time.monotonic()))
        except subprocess.TimeoutExpired:
            fail("the contact's message never turned read")
        if sending.returncode != 0 or out.strip() != "read":
            fail("send --wait read gave %r / %r (exit %d)" % (out, err, sending.returncode))

        # The desktop replies by typing and Enter; the contact gets the exact text.
        reply = "Reply from the desktop, 42!"
        field = wait_for("the message field", lambda: find(app, "text", texts["messageHint"]))[0]
        type_into(field, reply, enter=True)
        wait_for("the field to empty after sending", lambda: text_of(field) == "", timeout=10)
        wait_for("the reply in the desktop's conversation", lambda: find(app, "list item", reply), timeout=10)
        heard = carol.run("listen", "--count", "1", "--seconds", "40", timeout=60)
        lines = [json.loads(line) for line in heard.stdout.splitlines() if line.strip()]
        if [line.get("text") for line in lines] != [reply]:
            fail("the contact heard %r" % lines)
        print("PASS")


if __name__ == "__main__":
    main()

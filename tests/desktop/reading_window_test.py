#!/usr/bin/python3
"""Finding and copying a message, driven through the accessibility tree.

Carol writes a message with a word to find, then enough after it that it is
scrolled out of view. The chat list's search finds it by that word typed
without its accent and in other case; choosing the result opens the
conversation with the message in view and marked. Its menu's Copy puts its
text on the clipboard, which a paste into the message field shows.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_driver import (click, contact_adds, desktop_beside_a_contact, fail, find, key,  # noqa: E402
                           register_desktop, shown, text_of, wait_for, window_test_arguments)
import pyatspi  # noqa: E402

WANTED = "Meet me in Zürich at noon"
FILLER = "line one\nline two\nline three\nline four\nline five"


def main():
    args, texts = window_test_arguments()
    with desktop_beside_a_contact(args, "corvane-reading-window-") as s:
        app = s.app
        invite = register_desktop(app, texts, s.desktop_cli)
        _, desktop_id = contact_adds(s.carol, invite, "Carol")
        s.carol.run("send", desktop_id, WANTED)
        for i in range(8):
            s.carol.run("send", desktop_id, "%d %s" % (i, FILLER))
        wait_for("Carol's chat", lambda: find(app, "list item", "Carol"), timeout=40)
        # All nine have come: the window's title counts them unread.
        wait_for("all nine messages", lambda: find(app, "frame", "Corvane (9)"), timeout=40)

        # Ctrl+K: the search; the word without its accent, in capitals.
        key("ctrl+k")
        field = wait_for("the search field", lambda: shown(find(app, "text", texts["searchHint"])), timeout=10)[0]
        wait_for("the search field focused", lambda: field.getState().contains(pyatspi.STATE_FOCUSED), timeout=10)
        key("Z", "U", "R", "I", "C", "H")
        result = wait_for("the message among the results",
                          lambda: shown(find(app, "list item", contains="Carol: " + WANTED)), timeout=20)[0]
        wait_for("the results' heading", lambda: find(app, "label", texts["searchMessages"]), timeout=5)
        click(result)

        # The conversation shows the message, marked.
        def wanted_bubble():
            hits = [n for n in shown(find(app, "list item", WANTED))
                    if n.getState().contains(pyatspi.STATE_SELECTED)]
            return hits
        bubble = wait_for("the found message in view and marked", wanted_bubble, timeout=20)[0]
        if shown(find(app, "list item", contains="7 line one")):
            fail("the newest message is in view: the list did not scroll to the found one")

        # Copy from its menu reaches the clipboard: a paste shows it.
        e = bubble.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(e.x + 40), str(e.y + e.height // 2), "click", "3"], check=True)
        copy = wait_for("the message menu's Copy", lambda: shown(find(app, "menu item", texts["copy"])), timeout=10)[0]
        for name in ("retry", "deleteForMe", "messageInfo"):
            wait_for("the menu's " + name, lambda: find(app, "menu item", texts[name]), timeout=5)
        click(copy)
        message_field = wait_for("the message field", lambda: shown(find(app, "text", texts["messageHint"])))[0]
        message_field.queryComponent().grabFocus()
        click(message_field)
        wait_for("the field focused", lambda: message_field.getState().contains(pyatspi.STATE_FOCUSED), timeout=10)
        key("ctrl+v")
        wait_for("the copied text pasted", lambda: text_of(message_field) == WANTED, timeout=10)
        print("ok: the search opened the message and its text was copied")


if __name__ == "__main__":
    main()

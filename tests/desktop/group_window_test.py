#!/usr/bin/python3
"""A group made on the desktop, driven through the accessibility tree.

Two corvane-cli contacts write to the desktop first (so it holds their keys);
the desktop makes a group of both in its new-group dialog and writes to it;
each contact hears the message under the group's id and answers in the group;
the desktop shows both answers with their senders' names.
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_driver as window  # noqa: E402
from window_driver import (Cli, click, fail, find, start_desktop, start_relay,  # noqa: E402
                           type_into, wait_for)

# Two contacts and a group take longer than one conversation.
window.DEADLINE = time.monotonic() + 220


def main():
    args, texts = window.window_test_arguments()

    work = tempfile.mkdtemp(prefix="corvane-group-window-")
    processes = []
    try:
        relay, address = start_relay(args.relay, os.path.join(work, "relay"))
        processes.append(relay)
        desktop_profile = os.path.join(work, "desktop")
        desktop, _log, app = start_desktop(args.corvane, desktop_profile, address, work)
        processes.append(desktop)
        desktop_cli = Cli(args.cli, desktop_profile, address)

        name_field = wait_for("the name field", lambda: find(app, "text", texts["displayName"]))[0]
        type_into(name_field, "Dana Desk")
        click(wait_for("the create button", lambda: find(app, "push button", texts["createAccount"]))[0])
        wait_for("the chat list", lambda: find(app, "label", texts["noChats"]), timeout=30)
        invite = wait_for("the desktop's invite", lambda: desktop_cli.run("invite", check=False).stdout.strip())

        # Two contacts write first: the desktop then holds their keys.
        contacts = {}
        for name in ("Carol", "Erin"):
            cli = Cli(args.cli, os.path.join(work, name.lower()), address)
            cli.run("register", name)
            key = json.loads(cli.run("whoami").stdout)["x25519_public_key"]
            desktop_id = cli.run("add", "", invite).stdout.strip()
            cli.run("send", desktop_id, "hi from " + name)
            contacts[name] = (cli, key)
            # A stranger's chat is named after the name its first message carries.
            wait_for(name + "'s chat in the list", lambda: find(app, "list item", name), timeout=40)

        # The new-group dialog: a name and both contacts picked.
        click(wait_for("the new chat button",
                       lambda: find(app, "push button", texts["newChat"] + " / " + texts["newGroup"]))[0])
        click(wait_for("the new group entry", lambda: find(app, None, texts["newGroup"]))[0])
        group_field = wait_for("the group's name field", lambda: find(app, "text", texts["displayName"]))[0]
        type_into(group_field, "Trail crew")
        for name, (_cli, key) in contacts.items():
            click(wait_for(name + " among the members", lambda: find(app, "check box", name))[0])
        click(wait_for("the create button", lambda: find(app, "push button", texts["create"]))[0])
        wait_for("the group in the list", lambda: find(app, "list item", "Trail crew"), timeout=60)

        def open_group():
            # The list may still move while the group's first notices come
            # in: the tile is clicked again until the group's page is open.
            fields = find(app, "text", texts["messageHint"])
            if fields and find(app, "label", "Trail crew"):
                return fields
            tiles = find(app, "list item", "Trail crew")
            if tiles:
                click(tiles[0])
            return None

        hello = "Hello, crew!"
        field = wait_for("the group's conversation", open_group, timeout=40, step=1.0)[0]
        type_into(field, hello, enter=True)
        wait_for("the message in the group", lambda: find(app, "list item", hello), timeout=20)

        for name, (cli, key) in contacts.items():
            heard = cli.run("listen", "--count", "1", "--seconds", "40", timeout=60)
            lines = [json.loads(line) for line in heard.stdout.splitlines() if line.strip()]
            # The other contact's answer may already wait behind it.
            if not lines or lines[0].get("text") != hello:
                fail("%s heard %r" % (name, lines))
            group_id = lines[0]["chat_id"]
            cli.run("send", group_id, "answer from " + name)

        # Both answers, each under its sender's name (the name the desktop
        # gave the member: its chat's name, the one the contact sent).
        for name in contacts:
            wait_for(name + "'s answer with the sender's name",
                     lambda: find(app, "list item", name + ": answer from " + name), timeout=40)
        print("PASS")
    finally:
        window.stop(processes)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

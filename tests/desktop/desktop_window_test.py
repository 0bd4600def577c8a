#!/usr/bin/python3
"""The desktop client in a real window, driven through the accessibility tree.

Run inside Xvfb and a private D-Bus session (see CMakeLists.txt). The desktop
registers through its registration screen; a corvane-cli contact adds it and
sends a message; the message shows in the chat list and the conversation; the
desktop replies by typing and Enter; the contact receives the exact text, and
its own message turns read once the desktop has shown it.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

DEADLINE = time.monotonic() + 150


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, condition, timeout=30.0, step=0.2):
    end = min(time.monotonic() + timeout, DEADLINE)
    while time.monotonic() < end:
        try:
            value = condition()
        except Exception:  # the tree changes under us; ask again
            value = None
        if value:
            return value
        time.sleep(step)
    fail("timed out waiting for " + what)


def application(name="corvane"):
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        child = desk.getChildAtIndex(i)
        if child is not None and child.name == name:
            return child
    return None


def find(node, role=None, name=None, contains=None):
    hits = []
    stack = [node]
    while stack:
        current = stack.pop()
        if current is None:
            continue
        try:
            matches = (role is None or current.getRoleName() == role) and \
                (name is None or current.name == name) and \
                (contains is None or contains in (current.name or ""))
            if matches:
                hits.append(current)
            stack.extend(current.getChildAtIndex(i) for i in range(current.childCount))
        except Exception:
            continue
    return hits


def click(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(e.x + e.width // 2), str(e.y + e.height // 2),
                    "click", "1"], check=True)


def focus_window():
    subprocess.run("xdotool search --name '^Corvane' windowfocus --sync", shell=True,
                   check=False, timeout=10)


def type_into(field, text, enter=False):
    field.queryComponent().grabFocus()
    focus_window()
    click(field)
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
    if enter:
        subprocess.run(["xdotool", "key", "Return"], check=True)


def text_of(node):
    return node.queryText().getText(0, -1)


class Cli:
    def __init__(self, binary, profile, relay):
        self.base = [binary, "--profile", profile, "--relay", relay]

    def run(self, *args, timeout=60, check=True):
        done = subprocess.run(self.base + list(args), capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            fail("corvane-cli %s: exit %d: %s" % (" ".join(args), done.returncode, done.stderr.strip()))
        return done

    def start(self, *args):
        return subprocess.Popen(self.base + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)


def start_relay(binary, data_dir):
    relay = subprocess.Popen([binary, "--bind", "127.0.0.1", "--port", "0", "--data-dir", data_dir],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    end = time.monotonic() + 15
    while time.monotonic() < end:
        line = relay.stdout.readline()
        match = re.match(r"^corvane-relay listening on (.+):(\d+)$", line.strip())
        if match:
            return relay, "127.0.0.1:" + match.group(2)
        if relay.poll() is not None:
            break
    fail("the relay did not start")


def start_desktop(corvane, profile, address, work):
    """The desktop client on the profile, in Russian (the C locale's first
    start), once it is on the accessibility bus: (process, log file, app)."""
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QUICK_CONTROLS_STYLE="Material",
               CORVANE_THEME="light", LC_ALL="C.UTF-8", LANG="C.UTF-8", LANGUAGE="")
    log = open(os.path.join(work, "desktop.log"), "w+")
    desktop = subprocess.Popen([corvane, "--profile", profile, "--relay", address], env=env,
                               stdout=subprocess.DEVNULL, stderr=log, text=True)

    def client_up():
        if desktop.poll() is not None:
            log.seek(0)
            text = log.read()
            if "could not connect to display" in text:
                print("the virtual screen went away before the client started", file=sys.stderr)
                sys.exit(3)
            fail("the desktop client exited (%d): %s" % (desktop.returncode, text[-2000:]))
        return application()
    try:
        app = wait_for("the desktop client on the accessibility bus", client_up, timeout=60)
    except SystemExit:
        desktop.terminate()
        raise
    return desktop, log, app


def arguments():
    """The window tests' arguments (see CMakeLists.txt) and the catalogue's texts."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--catalogue", required=True, help="the Russian catalogue (the default language)")
    args = parser.parse_args()
    with open(args.catalogue, encoding="utf-8") as f:
        return args, json.load(f)


def register_on_screen(app, texts, name):
    """An account made through the registration screen, up to the empty chat list."""
    name_field = wait_for("the name field", lambda: find(app, "text", texts["displayName"]))[0]
    type_into(name_field, name)
    click(wait_for("the create button", lambda: find(app, "push button", texts["createAccount"]))[0])
    wait_for("the chat list", lambda: find(app, "label", texts["noChats"]), timeout=30)


def desktop_and_contact(args, texts, work, processes, contact_name):
    """A relay, the desktop registered through its screen and a CLI contact who
    added it: (relay, address, desktop, app, desktop's CLI, contact, desktop's id at the contact)."""
    relay, address = start_relay(args.relay, os.path.join(work, "relay"))
    processes.append(relay)
    desktop_profile = os.path.join(work, "desktop")
    desktop, _, app = start_desktop(args.corvane, desktop_profile, address, work)
    processes.append(desktop)
    desktop_cli = Cli(args.cli, desktop_profile, address)
    contact = Cli(args.cli, os.path.join(work, "carol"), address)
    register_on_screen(app, texts, "Dana Desk")
    invite = wait_for("the desktop's invite", lambda: desktop_cli.run("invite", check=False).stdout.strip())
    contact.run("register", contact_name)
    desktop_id = contact.run("add", "", invite).stdout.strip()
    return relay, address, desktop, app, desktop_cli, contact, desktop_id


def main():
    args, texts = arguments()

    work = tempfile.mkdtemp(prefix="corvane-window-")
    processes = []
    try:
        _, _, _, app, _, carol, desktop_id = desktop_and_contact(args, texts, work, processes, "Carol")

        # The contact sends; its send waits for "read".
        hello = "Hello from the command line"
        sending = carol.start("send", desktop_id, hello, "--wait", "read", "--timeout", "90")
        processes.append(sending)

        # The contact's name came with her first message.
        tile = wait_for("the contact's chat in the list",
                        lambda: find(app, "list item", "Carol"), timeout=40)[0]
        click(tile)
        wait_for("the message in the conversation", lambda: find(app, "list item", hello), timeout=20)
        try:
            out, err = sending.communicate(timeout=max(5, DEADLINE - time.monotonic()))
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

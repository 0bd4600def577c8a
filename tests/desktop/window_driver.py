"""Drives the desktop client in a real window through the accessibility tree
(AT-SPI) and xdotool, beside a relay and corvane-cli contacts of its own.

Shared by the window tests, the update run and the screenshots; run inside
Xvfb and a private D-Bus session (run_in_xvfb.sh).
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

import pyatspi

DEADLINE = time.monotonic() + 150


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    keep_failure_screen()
    sys.exit(1)


def keep_failure_screen():
    """The screen as it was at the failure, kept in CORVANE_FAILURE_SHOTS
    (default: a folder in the temporary directory), with what the
    accessibility tree showed."""
    folder = os.environ.get("CORVANE_FAILURE_SHOTS") or os.path.join(tempfile.gettempdir(), "corvane-window-failures")
    try:
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "%s-%d.png" % (os.path.basename(sys.argv[0]).split(".")[0], os.getpid()))
        subprocess.run(["import", "-window", "root", path], check=True, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print("screen at the failure: " + path, file=sys.stderr)
        app = application()
        if app is not None:
            showing = [(n.getRoleName(), n.name) for n in find(app)
                       if n.name and n.getState().contains(pyatspi.STATE_SHOWING)]
            print("showing: %r" % showing[:80], file=sys.stderr)
    except Exception as e:  # the failure itself matters more
        print("no screen kept: %s" % e, file=sys.stderr)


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


def type_into(field, text, enter=False, whole=True):
    """Types into the field; with `whole`, waits until all of it is there
    (a dialog that opens while typing, by design, takes the rest)."""
    field.queryComponent().grabFocus()
    focus_window()
    click(field)
    wait_for("the keyboard focus in the field", lambda: field.getState().contains(pyatspi.STATE_FOCUSED),
             timeout=10)
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
    # Every key reached the field (none went elsewhere or was emptied away).
    end = time.monotonic() + 10
    while whole and text not in text_of(field):
        if time.monotonic() > end:
            fail("the field holds %r after typing %r" % (text_of(field), text))
        time.sleep(0.1)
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
    return desktop, log, wait_for_client(desktop, log)


def wait_for_client(process, log, timeout=60):
    """The started client once it is on the accessibility bus. Exits with
    status 3 when the virtual screen went away before the client could open
    its window (run_in_xvfb.sh then tries again on a new one)."""
    start = log.tell()

    def client_up():
        if process.poll() is not None:
            log.seek(start)
            text = log.read()
            if "could not connect to display" in text:
                print("the virtual screen went away before the client started", file=sys.stderr)
                sys.exit(3)
            fail("the desktop client exited (%d): %s" % (process.returncode, text[-2000:]))
        return application()
    try:
        return wait_for("the desktop client on the accessibility bus", client_up, timeout=timeout)
    except SystemExit:
        process.terminate()
        raise


def shown(nodes):
    """The nodes on screen: pages under the current one stay in the tree."""
    return [n for n in nodes if n.getState().contains(pyatspi.STATE_SHOWING)]


def gone(node):
    """The node is off the screen or out of the tree."""
    try:
        return not node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return True


def at_rest(node):
    """Waits until the node has stopped moving: a view scrolled by the wheel
    runs on for a moment, and a click meanwhile lands beside its target."""
    last = []

    def still():
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        now = (e.x, e.y, e.width, e.height)
        settled = last == [now]
        last[:] = [now]
        return settled
    wait_for("the view to come to rest", still, timeout=10, step=0.1)


def button(app, name, role="push button"):
    """The button (or another control), scrolled into the window first when
    it lies below it (a row scrolled out of its page is not showing)."""
    for _ in range(20):
        nodes = wait_for("the %s %s" % (role, name), lambda: find(app, role, name))
        at_rest(nodes[0])
        frame = find(app, "frame")[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        for node in shown(nodes):
            e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if e.height > 0 and e.y + e.height <= frame.y + frame.height:
                return node
        subprocess.run(["xdotool", "mousemove", str(frame.x + frame.width // 2), str(frame.y + frame.height // 2),
                        "click", "--repeat", "3", "5"], check=True)
    fail("could not scroll to " + name)


def key(*keys):
    focus_window()
    subprocess.run(["xdotool", "key"] + list(keys), check=True)


def register_desktop(app, texts, desktop_cli, name="Dana Desk"):
    """Registers through the registration screen; the desktop's invite."""
    name_field = wait_for("the name field", lambda: find(app, "text", texts["displayName"]))[0]
    type_into(name_field, name)
    click(button(app, texts["createAccount"]))
    wait_for("the chat list", lambda: find(app, "label", texts["noChats"]), timeout=30)
    return wait_for("the desktop's invite", lambda: desktop_cli.run("invite", check=False).stdout.strip())


def contact_adds(contact, invite, name="Carol"):
    """The contact registers and adds the desktop by its invite: (the
    contact's X25519 key, the desktop's id as the contact knows it)."""
    contact.run("register", name)
    key = json.loads(contact.run("whoami").stdout)["x25519_public_key"]
    return key, contact.run("add", "", invite).stdout.strip()


def window_test_arguments():
    """The window tests' command line, and the catalogue's texts."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--catalogue", required=True, help="the Russian catalogue (the default language)")
    args = parser.parse_args()
    with open(args.catalogue, encoding="utf-8") as f:
        return args, json.load(f)


def stop(processes):
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()


@contextlib.contextmanager
def desktop_beside_a_contact(args, prefix):
    """A relay of its own, the desktop client on a new profile and Carol's
    corvane-cli profile: (app, desktop_cli, carol, processes). Everything is
    stopped and removed at the end; a failure prints the desktop's log."""
    work = tempfile.mkdtemp(prefix=prefix)
    processes = []
    desktop_log = None
    try:
        relay, address = start_relay(args.relay, os.path.join(work, "relay"))
        processes.append(relay)
        desktop_profile = os.path.join(work, "desktop")
        desktop, desktop_log, app = start_desktop(args.corvane, desktop_profile, address, work)
        processes.append(desktop)
        yield SimpleNamespace(app=app, desktop_cli=Cli(args.cli, desktop_profile, address),
                              carol=Cli(args.cli, os.path.join(work, "carol"), address), processes=processes)
    except SystemExit as failure:
        if failure.code == 1 and desktop_log is not None:
            desktop_log.seek(0)
            print("desktop log (end):\n" + desktop_log.read()[-3000:], file=sys.stderr)
        raise
    finally:
        stop(processes)
        shutil.rmtree(work, ignore_errors=True)

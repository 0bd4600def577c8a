#!/usr/bin/python3
"""A release published with corvane-release reaches a running desktop client.

Run inside Xvfb and a private D-Bus session (scripts/update-e2e prepares the
installation and the signed release). The installed client, started on a
registered profile, shows the offer in its update banner; a click on UPDATE
downloads, checks and unpacks the release; the client ends, the replacement
script copies the release over the installation and starts it again; the
restarted client is the new version and offers nothing more.
"""

import argparse
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_driver as drive  # noqa: E402


def version_of(program):
    done = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    return done.stdout.strip().split()[-1] if done.stdout.strip() else ""


def processes_of(program):
    """Process ids running this program file."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == program:
                    found.append(int(entry))
            except OSError:
                continue
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--install", required=True)
    parser.add_argument("--releases", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    program = os.path.join(os.path.realpath(args.install), "corvane")
    old_version = version_of(program)
    if old_version == args.version:
        drive.fail("the installation already is " + args.version)

    relay = subprocess.Popen([args.relay, "--bind", "127.0.0.1", "--port", "0", "--data-dir",
                              os.path.join(args.work, "relay"), "--releases-dir", args.releases],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = relay.stdout.readline().strip()
    if not line.startswith("corvane-relay listening on "):
        drive.fail("the relay did not start: " + line)
    address = "127.0.0.1:" + line.rsplit(":", 1)[1]
    profile = os.path.join(args.work, "profile")
    drive.Cli(args.cli, profile, address).run("register", "Ada")

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QUICK_CONTROLS_STYLE="Material")
    client = subprocess.Popen([program, "--profile", profile, "--relay", address, "--language", "en"], env=env,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(args.work, "client.log"), "w"))
    restarted = []
    try:
        app = drive.wait_for("the client's window", drive.application, timeout=60)
        offer = drive.wait_for("the offer", lambda: drive.find(app, "label",
                                                               name="New version available: " + args.version))
        print("offer shown:", offer[0].name)
        button = drive.wait_for("the UPDATE button", lambda: drive.find(app, "push button", name="UPDATE"))
        drive.focus_window()
        drive.click(button[0])
        drive.wait_for("the old client to end", lambda: client.poll() is not None, timeout=120)
        if client.returncode != 0:
            drive.fail("the old client ended with %d" % client.returncode)
        print("old client ended after preparing the update")

        restarted = drive.wait_for("the new client to start",
                                   lambda: [p for p in processes_of(program) if p != client.pid], timeout=90)
        app = drive.wait_for("the restarted client's window", drive.application, timeout=60)
        drive.wait_for("the restarted chat list", lambda: drive.find(app, "push button", contains="New chat"))
        new_version = version_of(program)
        if new_version != args.version:
            drive.fail("the installation reports %s, not %s" % (new_version, args.version))
        print("restarted as", new_version)
        # The same release again is not newer: no offer.
        log = os.path.join(profile, "data", "update", "corvane_update.log")
        with open(log) as f:
            steps = [line.split("] ", 1)[1].strip() for line in f if "] " in line]
        if steps[-1] != "Done":
            drive.fail("the update script did not finish: " + " / ".join(steps))
        # The check starts with the chat list, before the connection's own
        # requests: once the client is online, its answer is in. The banner
        # stays in the tree while hidden, so only a shown button counts.
        drive.wait_for("the restarted client online", lambda: drive.find(app, None, "Relay: Online"), timeout=60)
        if drive.shown(drive.find(app, "push button", name="UPDATE")):
            drive.fail("the new version still offers an update")
        if os.path.exists(os.path.join(os.path.dirname(program), "corvane.old")):
            drive.fail("the old program was left behind")
        print("update script steps:", " / ".join(steps))
        print("PASS")
    finally:
        for pid in restarted:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        if client.poll() is None:
            client.kill()
        relay.terminate()
        relay.wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# A stand-in for the Claude CLI's interactive screen in the tests. It runs
# the status-line command of its --settings the way the CLI does (sh -c,
# the status JSON on stdin). FAKE_CLAUDE_MODE chooses what it does:
#   usage   shows a ready prompt; after "/usage" is typed, the status line
#           reports rate limits
#   start   the status line reports rate limits at start
#   silent  prints output but never a ready prompt
#   trust   shows the folder trust prompt
#   login   asks for a sign-in
# FAKE_CLAUDE_LOG receives every byte typed; FAKE_CLAUDE_PIDFILE its pid.
import json
import os
import subprocess
import sys
import time
import tty

args = sys.argv[1:]
settings = json.loads(args[args.index("--settings") + 1])
command = settings["statusLine"]["command"]
mode = os.environ.get("FAKE_CLAUDE_MODE", "usage")
log = os.environ.get("FAKE_CLAUDE_LOG")
if os.environ.get("FAKE_CLAUDE_PIDFILE"):
    with open(os.environ["FAKE_CLAUDE_PIDFILE"], "w") as f:
        f.write(str(os.getpid()))
tty.setraw(0)

STATUS = {"model": {"id": "x"}, "rate_limits": {
    "five_hour": {"used_percentage": 33, "utilization": 99, "resets_at": 1750000000},
    "seven_day": {"used_percentage": 12}}}


def out(text):
    os.write(1, text.encode())


def status_line(payload):
    subprocess.run(["sh", "-c", command], input=json.dumps(payload).encode())


if mode == "start":
    out("\x1b[2J\x1b[1mWelcome\x1b[0m\r\n")
    status_line(STATUS)
elif mode == "trust":
    out("Do you trust this folder?\r\nEnter to confirm\r\n")
elif mode == "login":
    out("Not logged in. Please run /login\r\n")
elif mode == "silent":
    pass
else:
    status_line({"model": {"id": "x"}})  # a status line without rate limits
    out("\x1b[32m>\x1b[0m Try \"fix the bug\"   shift+tab to cycle\r\n")

typed = b""
while True:
    if mode == "silent":
        out(".")
        time.sleep(0.2)
        continue
    chunk = os.read(0, 1024)
    if not chunk:
        break
    typed += chunk
    if log:
        with open(log, "ab") as f:
            f.write(chunk)
    if mode == "usage" and b"/usage" in typed and b"\r" in typed.split(b"/usage", 1)[1]:
        out("Current session: 33% used\r\n")
        status_line(STATUS)

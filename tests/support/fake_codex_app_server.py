#!/usr/bin/env python3
# A stand-in for the Codex CLI in the tests: "--version" prints a version,
# "app-server" speaks newline-delimited JSON-RPC on stdin/stdout. Behaviour
# is chosen by environment variables:
#   FAKE_CODEX_MODE   normal | exit_after_init | silent | notify_first |
#                     blank_line | error | huge_line | grandchild |
#                     empty_models | repeat_cursor
#   FAKE_CODEX_ERROR  the JSON `error` object answered in mode "error"
#   FAKE_CODEX_LOG    a file that gets one line per request method
#   FAKE_CODEX_PIDFILE  mode "grandchild": where the grandchild's pid goes
#   FAKE_CODEX_DELAY  seconds to wait before answering model/list
import json
import os
import subprocess
import sys
import time

args = sys.argv[1:]
if "--version" in args:
    print("codex-cli 0.177.3")
    sys.exit(0)
if "app-server" not in args:
    sys.exit(2)

mode = os.environ.get("FAKE_CODEX_MODE", "normal")
log = os.environ.get("FAKE_CODEX_LOG")

if mode == "grandchild":
    child = subprocess.Popen(["sleep", "300"])
    with open(os.environ["FAKE_CODEX_PIDFILE"], "w") as f:
        f.write(str(child.pid))


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


PAGES = {
    None: {"data": [
        {"model": "gpt-5.6-terra", "displayName": "ignored", "description": "Flagship", "isDefault": True,
         "supportedReasoningEfforts": [{"reasoningEffort": "low", "description": "Fast"},
                                       {"reasoningEffort": "high"}, {"reasoningEffort": "  "}],
         "defaultReasoningEffort": "high", "contextWindow": 200000, "effectiveContextWindowPercent": 95},
        {"model": "hidden-one", "hidden": True},
    ], "nextCursor": "page-2"},
    "page-2": {"data": [
        {"model": " codex-mini ", "displayName": "Codex Mini"},
    ], "nextCursor": "  "},
}

for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    rid = msg.get("id")
    if log:
        with open(log, "a") as f:
            f.write(method + "\n")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": rid, "result": {"userAgent": "fake"}})
        if mode == "exit_after_init":
            sys.exit(0)
        continue
    if mode == "silent":
        continue
    if mode == "notify_first":
        send({"jsonrpc": "2.0", "method": "progress", "params": {}})
        send({"jsonrpc": "2.0", "id": "someone-else", "result": 1})
    if mode == "blank_line":
        sys.stdout.write("\n")
        sys.stdout.flush()
        continue
    if mode == "huge_line":
        sys.stdout.write("x" * (16 * 1024 * 1024 + 10) + "\n")
        sys.stdout.flush()
        send({"jsonrpc": "2.0", "id": rid, "result": "late"})
        continue
    if mode == "error":
        send({"jsonrpc": "2.0", "id": rid, "error": json.loads(os.environ["FAKE_CODEX_ERROR"])})
        continue
    if method == "model/list":
        if os.environ.get("FAKE_CODEX_DELAY"):
            time.sleep(float(os.environ["FAKE_CODEX_DELAY"]))
        cursor = msg["params"].get("cursor")
        if mode == "empty_models":
            send({"jsonrpc": "2.0", "id": rid, "result": {"data": []}})
        elif mode == "repeat_cursor":
            send({"jsonrpc": "2.0", "id": rid, "result": {"data": [], "nextCursor": "again"}})
        else:
            send({"jsonrpc": "2.0", "id": rid, "result": PAGES[cursor]})
    elif method == "account/read":
        send({"jsonrpc": "2.0", "id": rid, "result": {"account": {"type": "chatgpt", "email": " dev@example.test "}}})
    elif method == "account/rateLimits/read":
        if os.environ.get("FAKE_CODEX_DELAY"):
            time.sleep(float(os.environ["FAKE_CODEX_DELAY"]))
        send({"jsonrpc": "2.0", "id": rid, "result": {
            "accountId": " acct-1 ",
            "rateLimits": {"primary": {"usedPercent": 19.5, "windowDurationMins": 300, "resetsAt": 1750000000},
                           "secondary": {"usedPercent": 40, "windowDurationMins": 10080, "resetsAt": 1750500000},
                           "credits": {"hasCredits": True, "unlimited": False, "balance": " 12.50 "}}}})
    else:
        send({"jsonrpc": "2.0", "id": rid, "result": {"echo": msg.get("params")}})

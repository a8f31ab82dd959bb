#!/usr/bin/env python3
"""The developer entry points as a newcomer uses them.

    dev_tools_test.py help DEV
    dev_tools_test.py run RUN_DAEMON DAEMON

`help`: `./dev help` prints its usage and nothing of the script itself.
`run`: the launcher prints the database key file (mode 0600, holding the key)
and two lines that work as printed: rpc.ping without a token and the
authenticated rpc.identity; Ctrl-C stops the daemon.
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time


def fail(message: str) -> int:
    print("FAIL: " + message, file=sys.stderr)
    return 1


def check_help(dev: str) -> int:
    out = subprocess.run([dev, "help"], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        return fail(f"./dev help exited {out.returncode}")
    if "./dev setup" not in out.stdout or "./dev bench" not in out.stdout:
        return fail("usage lines missing:\n" + out.stdout)
    if "set -" in out.stdout or "#" in out.stdout:
        return fail("script text in the usage:\n" + out.stdout)
    return 0


def read_until(proc: subprocess.Popen, marker: str, timeout: float) -> list[str]:
    lines = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if line.startswith(marker):
            return lines
    raise RuntimeError("launcher output ended early:\n" + "\n".join(lines))


def check_run(run_daemon: str, daemon: str) -> int:
    proc = subprocess.Popen([run_daemon, daemon], stdout=subprocess.PIPE, text=True)
    base = None
    try:
        lines = read_until(proc, "Ctrl-C", 120)
        text = "\n".join(lines)
        pid = int(re.search(r"running \(pid (\d+)\)", text).group(1))
        key_match = re.search(r"database key\s*: (\S+)", text)
        if not key_match:
            return fail("no key file line:\n" + text)
        key_file = key_match.group(1)
        base = os.path.dirname(key_file)
        mode = stat.S_IMODE(os.stat(key_file).st_mode)
        if mode != 0o600:
            return fail(f"key file mode {oct(mode)}")
        with open(key_file) as f:
            if not re.fullmatch(r"[0-9a-f]{64}\n", f.read()):
                return fail("key file does not hold a 64-digit hex key")
        if "created encrypted" not in text:
            return fail("database not created:\n" + text)

        def command_after(title: str) -> str:
            i = next(i for i, line in enumerate(lines) if line.startswith(title))
            return lines[i + 1].strip()

        ping = subprocess.run(command_after("send rpc.ping"), shell=True, capture_output=True, text=True, timeout=30)
        if json.loads(ping.stdout).get("result", {}).get("pong") is not True:
            return fail("rpc.ping line: " + ping.stdout + ping.stderr)
        identity = subprocess.run(command_after("send rpc.identity"), shell=True, capture_output=True, text=True,
                                  timeout=30)
        reply = json.loads(identity.stdout)
        if "result" not in reply or reply["result"].get("daemonRole") != "default":
            return fail("rpc.identity line: " + identity.stdout + identity.stderr)

        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return 0
            time.sleep(0.1)
        return fail(f"daemon {pid} still running after Ctrl-C")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
        if base and os.path.basename(base).startswith("dovrel-run-"):
            shutil.rmtree(base, ignore_errors=True)


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "help":
        return check_help(sys.argv[2])
    if len(sys.argv) == 4 and sys.argv[1] == "run":
        return check_run(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

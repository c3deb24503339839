#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zelmprog serve driven as a line controller drives it: eight adapters on
pseudo-terminals (one faulty), a lot of 24 boards in Auto through the example
client, the events against the records, and the refusals (a wrong token, jobs
outside --jobs, a thousand hostile lines) with the connection kept.

usage: test_serve.py ZELMPROG ZELM-ADAPTER-SIM REMOTE-CLIENT.py"""

import hashlib
import importlib.util
import json
import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ZELMPROG, SIM, CLIENT = sys.argv[1:4]
client_module = importlib.util.spec_from_file_location("remote_client", CLIENT)
remote = importlib.util.module_from_spec(client_module)
client_module.loader.exec_module(remote)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def wait_for(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    check(False, "timed out: " + what)
    return False


# Nothing here may hang the suite.
signal.signal(signal.SIGALRM, lambda *_: (print("FAILED: the test took over 150 s", flush=True),
                                          os._exit(1)))
signal.alarm(150)

work = tempfile.mkdtemp(prefix="zelm-serve-")
jobs = os.path.join(work, "jobs")
os.makedirs(os.path.join(jobs, "sub"))
random.seed(25)
image = bytes(random.randrange(256) for _ in range(300))
with open(os.path.join(jobs, "fw.bin"), "wb") as f:
    f.write(image)

sims = []
FAULTY = 5  # slot 6: the adapter goes mute in its first board
for i in range(8):
    args = [SIM] + (["--fault", "mute-after", "30"] if i == FAULTY else [])
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    sims.append((p, p.stdout.readline().split()[1]))

sha = hashlib.sha256(image).hexdigest()
with open(os.path.join(jobs, "lot.toml"), "w") as f:
    f.write('image = "fw.bin"\nimage_sha256 = "%s"\nrecords = "r.sqlite"\nports = [%s]\n'
            '[serial]\nstart = 1000\nat = 0x200\nsize = 2\n'
            % (sha, ", ".join('"%s"' % port for _, port in sims)))
# Jobs a client may not reach: outside the folder, and a link out of it.
outside = os.path.join(work, "outside.toml")
with open(outside, "w") as f:
    f.write('image = "jobs/fw.bin"\nports = ["sim:89S52"]\n')
os.symlink(outside, os.path.join(jobs, "out.toml"))
os.symlink("/etc/passwd", os.path.join(jobs, "passwd.toml"))
token_file = os.path.join(work, "token")
with open(token_file, "w") as f:
    f.write("s3cret-token-0123456789\n")
os.chmod(token_file, 0o600)

control = os.path.join(work, "control.sock")
log_path = os.path.join(work, "serve.log")
log = open(log_path, "w")
serve = subprocess.Popen([ZELMPROG, "serve", "--control", control, "--jobs", jobs,
                          "--listen", "127.0.0.1:0", "--token-file", token_file,
                          "--report", os.path.join(work, "report.csv")],
                         stderr=log, stdin=subprocess.DEVNULL)


def log_text():
    with open(log_path) as f:
        return f.read()


wait_for(lambda: "listening on" in log_text(), 10, "serve listening")
port = int(re.search(r"\(port (\d+)\)", log_text()).group(1))
mode = os.stat(control).st_mode & 0o777
check(mode == 0o660, "the socket's mode is 0660, not %o" % mode)


def boards_recorded():
    path = os.path.join(jobs, "r.sqlite")
    if not os.path.exists(path):
        return 0
    with sqlite3.connect(path) as db:
        return db.execute("SELECT COUNT(*) FROM boards").fetchone()[0]


# A wrong token: refused, the connection kept, nothing answered but hello.
tcp = remote.Station.connect(tcp="127.0.0.1:%d" % port, timeout=10)
reply = tcp.request("hello", token="s3cret-token-0123456788")
check(reply.get("ok") is False and reply.get("reason") == "Wrong token", "wrong token: %s" % reply)
reply = tcp.request("status")
check(reply.get("ok") is False, "status before the token: %s" % reply)
reply = tcp.request("start")
check(reply.get("ok") is False, "start before the token: %s" % reply)
reply = tcp.request("hello", token="s3cret-token-0123456789")
check(reply.get("ok") is True and reply.get("protocol") == 1, "the right token: %s" % reply)
check(tcp.request("status").get("ok") is True, "status after the token")
tcp.close()

# Jobs outside --jobs: refused, the connection kept.
unix = remote.Station.connect(control, timeout=10)
for name in ["../outside.toml", outside, "/etc/passwd", "out.toml", "passwd.toml",
             "sub/../../outside.toml", "sub/../lot.toml/..", "", "missing.toml", "fw.bin"]:
    reply = unix.request("open", job=name)
    check(reply.get("ok") is False and reply.get("reason"), "open %r: %s" % (name, reply))
check(unix.request("status").get("job") is None, "no job opened by a refused name")


# A thousand hostile lines, each answered with a refusal on the same connection.
def hostile_lines():
    rng = random.Random(1000)
    lines = []
    wrong = [{"request": "auto", "on": "yes"}, {"request": "open", "job": 5},
             {"request": "tile", "slot": 1.5, "on": True}, {"request": "tile", "slot": 1, "on": 1},
             {"request": "set", "lot_size": "24"}, {"request": "set", "lot": ["a"]},
             {"request": 7}, {"request": None}, {"request": "start", "id": {"a": 1}},
             {"request": "shell", "command": "touch /tmp/x"}, {"request": "open", "job": None},
             {"request": "subscribe", "on": "no"}, {"id": 3}, [1, 2], "start", 42, None]
    while len(lines) < 1000:
        kind = len(lines) % 8
        if kind == 0:
            line = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
        elif kind == 1:
            line = json.dumps(rng.choice(wrong)).encode()
        elif kind == 2:
            line = b"[" * rng.randrange(17, 100000) if len(lines) % 3 else b'{"a":' * 5000
        elif kind == 3:
            body = json.dumps({"request": "start"}).encode()
            at = rng.randrange(len(body))
            line = body[:at] + b"\0" + body[at:]
        elif kind == 4 and len(lines) % 100 == 4:
            line = b'{"request":"status","pad":"' + b"x" * 70000 + b'"}'
        elif kind == 5:
            line = b'{"request":"open","job":"\xff\xfe.toml"}'
        elif kind == 6:
            line = json.dumps({"request": "start", "id": 1}).encode()[: rng.randrange(1, 20)]
        else:
            line = b'{"request":"' + bytes(rng.randrange(97, 123) for _ in range(8)) + b'"}'
        line = line.replace(b"\n", b" ").replace(b"\r", b" ")
        if line.strip():
            lines.append(line)
    return lines


lines = hostile_lines()
sender = threading.Thread(target=lambda: unix.send_raw(b"\n".join(lines) + b"\n"))
sender.start()
replies = []
while len(replies) < len(lines):
    message = unix.line()
    if message is None:
        break
    replies.append(message)
sender.join()
check(len(replies) == len(lines), "%d replies to %d hostile lines" % (len(replies), len(lines)))
accepted = [r for r in replies if r.get("ok") is not False or not r.get("reason")]
check(not accepted, "hostile lines refused, with a reason: %s" % accepted[:3])
check(unix.request("status").get("ok") is True, "the connection kept after the hostile lines")
check(boards_recorded() == 0, "nothing programmed by a refused request")
check(serve.poll() is None, "serve still runs")

# The lot: the example client opens the job and runs it in Auto; this client
# and a second watcher see the same events; a third is killed mid-lot.
check(unix.request("subscribe").get("ok") is True, "subscribe")
watcher = remote.Station.connect(control, timeout=60)
watcher.request("hello")
watcher.request("subscribe")
doomed = subprocess.Popen([sys.executable, CLIENT, "--socket", control, "--no-start",
                           "--no-stop", "--json"], stdout=subprocess.PIPE, text=True)
example = subprocess.Popen([sys.executable, CLIENT, "--socket", control, "--job", "lot.toml",
                            "--lot", "L-25", "--lot-size", "24", "--operator", "ann",
                            "--work-order", "WO-7", "--json"], stdout=subprocess.PIPE, text=True)

# An operator at every fixture: a board that ended is taken away and a new one placed.
def swap(slot):
    p = sims[slot - 1][0]
    time.sleep(0.05)
    p.send_signal(signal.SIGUSR1)
    time.sleep(0.1)
    p.send_signal(signal.SIGUSR2)


events = []
results = 0
while True:
    event = unix.event()
    if event is None:
        check(False, "serve hung up mid-lot")
        break
    events.append(event)
    if event["event"] == "result":
        results += 1
        threading.Thread(target=swap, args=(event["slot"],)).start()
        if results == 5:
            doomed.kill()
    if event["event"] == "lot_complete":
        break
example_out, _ = example.communicate(timeout=30)
check(example.returncode == 0, "the example client ended with %s" % example.returncode)
doomed.wait(timeout=10)

mine = [e for e in events if e["event"] == "result"]
theirs = [e for e in map(json.loads, example_out.splitlines()) if e["event"] == "result"]
check(mine == theirs, "the example client saw the results this client saw")
watched = []
while True:
    event = watcher.event()
    watched.append(event)
    if event is None or event["event"] == "lot_complete":
        break
check([e for e in watched if e and e["event"] == "result"] == mine,
      "a second watcher saw the same results")
passed = [e for e in mine if e["result"] == "pass"]
failed = [e for e in mine if e["result"] == "fail"]
check(len(passed) == 24, "24 boards passed, not %d" % len(passed))
check(failed and all(e["slot"] == FAULTY + 1 for e in failed),
      "the faulty adapter's boards failed: %s" % [(e["slot"], e["reason"]) for e in failed])
check(events[-1]["passed"] == 24 and events[-1]["lot"] == "L-25", "lot_complete: %s" % events[-1])

# The events against the records, field by field, port by port in order.
wait_for(lambda: serve.poll() is None and unix.request("status")["running"] is False, 20,
         "the lot's boards ended")
with sqlite3.connect(os.path.join(jobs, "r.sqlite")) as db:
    db.row_factory = sqlite3.Row
    rows = list(db.execute("SELECT * FROM boards ORDER BY id"))
for e in mine:
    check(e["lot"] == "L-25" and e["work_order"] == "WO-7" and e["operator"] == "ann",
          "the lot's entries in the result %s" % e)
for slot in range(1, 9):
    port = sims[slot - 1][1]
    ev = [e for e in mine if e["slot"] == slot]
    rec = [r for r in rows if r["port"] == port]
    check(len(ev) == len(rec), "slot %d: %d results, %d records" % (slot, len(ev), len(rec)))
    for e, r in zip(ev, rec):
        got = {"port": r["port"], "adapter_serial": r["adapter_serial"], "chip": r["chip"],
               "serial_number": r["serial_value"] or "",
               "crc32": "%08X" % r["board_crc32"] if r["passed"] else e["crc32"],
               "result": "pass" if r["passed"] else "fail", "exit_code": r["exit_code"],
               "lot": r["lot"], "work_order": r["work_order"], "operator": r["operator_name"]}
        want = {k: e[k] for k in got}
        check(got == want, "slot %d: the record %s, the event %s" % (slot, got, want))
numbers = sorted(int(e["serial_number"]) for e in passed)
check(len(set(numbers)) == 24, "24 serial numbers, none twice: %s" % numbers)

# SIGTERM: serve ends as the window's close does, exit 0, its socket gone.
serve.send_signal(signal.SIGTERM)
try:
    code = serve.wait(timeout=20)
except subprocess.TimeoutExpired:
    serve.kill()
    code = None
check(code == 0, "serve ended with %s on SIGTERM" % code)
check(not os.path.exists(control), "the socket went with serve")
for p, _ in sims:
    p.terminate()
    p.wait(timeout=5)
if failures:
    print(log_text())
    print("%d checks failed" % len(failures))
    sys.exit(1)
print("ok: %d results, %d events, %d hostile lines refused" % (len(mine), len(events), len(lines)))

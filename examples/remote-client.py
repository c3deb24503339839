#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A client of a ZelmProgrammer station (zelmprog serve, or the station
window with --control): opens a job, starts it (Auto by default) and prints
each board's result, until N results or the end of the lot. Python's
standard library only; the protocol is in zelmprog-remote(7)."""

import argparse
import json
import os
import socket
import sys


class Station:
    """One connection: requests answered in order, events kept aside."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.events = []
        self.next_id = 1

    @classmethod
    def connect(cls, path=None, tcp=None, timeout=30.0):
        if tcp:
            host, _, port = tcp.rpartition(":")
            sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
        else:
            if not path:
                runtime = os.environ.get("XDG_RUNTIME_DIR")
                if not runtime:
                    raise SystemExit("remote-client: give --socket PATH (no XDG_RUNTIME_DIR)")
                path = os.path.join(runtime, "zelmprog-control.sock")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(timeout)
            sock.connect(path)
        return cls(sock)

    def line(self):
        """The next line the station sent, as JSON; None when it hung up."""
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        text, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(text)

    def send_raw(self, data):
        self.sock.sendall(data)

    def request(self, name, **fields):
        """Sends a request and returns its reply; events meanwhile are kept."""
        rid = self.next_id
        self.next_id += 1
        message = dict(fields, request=name, id=rid)
        self.sock.sendall((json.dumps(message) + "\n").encode())
        return self.reply(rid)

    def reply(self, rid=None):
        while True:
            message = self.line()
            if message is None:
                raise ConnectionError("the station hung up")
            if "event" in message:
                self.events.append(message)
                continue
            if rid is None or message.get("id") == rid:
                return message

    def event(self):
        """The next event; None when the station hung up."""
        if self.events:
            return self.events.pop(0)
        while True:
            message = self.line()
            if message is None or "event" in message:
                return message

    def close(self):
        self.sock.close()


def must(reply, what):
    if not reply.get("ok"):
        raise SystemExit("remote-client: %s refused: %s" % (what, reply.get("reason")))
    return reply


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--socket", help="the station's Unix socket")
    parser.add_argument("--tcp", metavar="HOST:PORT", help="the station's TCP address")
    parser.add_argument("--token-file", help="the token, for --tcp")
    parser.add_argument("--job", help="the job to open, a name in the station's jobs folder")
    parser.add_argument("--lot", help="the lot's name")
    parser.add_argument("--work-order")
    parser.add_argument("--operator")
    parser.add_argument("--lot-size", type=int, help="boards to pass in the lot")
    parser.add_argument("--start", action="store_true", help="one board a tile, not Auto")
    parser.add_argument("--no-start", action="store_true", help="only watch the events")
    parser.add_argument("--results", type=int, default=0,
                        help="stop after N results (default: the lot's end, or Ctrl+C)")
    parser.add_argument("--json", action="store_true", help="print the events as they came")
    parser.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                        help="give up when no event comes for SECONDS (default: wait on;"
                             " boards may be placed minutes apart)")
    parser.add_argument("--no-stop", action="store_true",
                        help="leave the boards running when done")
    args = parser.parse_args()

    station = Station.connect(args.socket, args.tcp)
    token = None
    if args.tcp:
        if not args.token_file:
            raise SystemExit("remote-client: --tcp needs --token-file FILE")
        with open(args.token_file) as f:
            token = f.read().strip()
    hello = must(station.request("hello", **({"token": token} if token else {})), "hello")
    if hello.get("protocol") != 1:
        print("remote-client: the station speaks protocol %s; this client knows 1"
              % hello.get("protocol"), file=sys.stderr)
    must(station.request("subscribe"), "subscribe")
    if args.job:
        must(station.request("open", job=args.job), "open " + args.job)
    entries = {k: v for k, v in (("lot", args.lot), ("work_order", args.work_order),
                                 ("operator", args.operator), ("lot_size", args.lot_size))
               if v is not None}
    if entries:
        must(station.request("set", **entries), "set")
    if not args.no_start:
        if args.start:
            must(station.request("start"), "start")
        else:
            must(station.request("auto", on=True), "auto")
    sys.stdout.flush()

    results = 0
    # Replies come at once; the next event waits for a board to be placed.
    station.sock.settimeout(args.wait)
    try:
        while True:
            try:
                event = station.event()
            except socket.timeout:
                print("remote-client: no event within %g s" % args.wait, file=sys.stderr)
                return 1
            if event is None:
                print("remote-client: the station hung up", file=sys.stderr)
                return 1
            if args.json:
                print(json.dumps(event, sort_keys=True))
            if event["event"] == "result":
                results += 1
                if not args.json:
                    print("slot %d %s: %s%s%s" % (
                        event["slot"], event["port"], event["result"],
                        " serial " + event["serial_number"] if event["serial_number"] else "",
                        ": " + event["reason"] if event["reason"] else ""))
                sys.stdout.flush()
                if args.results and results >= args.results:
                    break
            elif event["event"] == "lot_complete":
                if not args.json:
                    print("lot complete: %d passed" % event["passed"])
                sys.stdout.flush()
                break
    except KeyboardInterrupt:
        pass
    if not args.no_stop:
        station.request("stop")
    station.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

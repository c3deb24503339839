#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The rig's simulator with a record of the wire: a pseudo-terminal of its own
(its name on the first line of standard output, as the rig expects) relayed
byte for byte to zelm-adapter-sim's, each chunk logged with the host's time.

    wire_relay.py LOGDIR SIM [SIM OPTIONS...]

LOGDIR/PID.wire gets one line a chunk: "TIME > HEX" (the program to the
adapter) or "TIME < HEX" (the adapter's replies). SIGUSR1 and SIGUSR2 go on
to the simulator; SIGTERM ends both."""
import os, select, signal, subprocess, sys, time, tty


def main():
    logdir, sim = sys.argv[1], sys.argv[2:]
    master, slave = os.openpty()
    tty.setraw(slave)
    # Kept open: the master then never reads EIO while QEMU's side is closed
    # (an unplugged adapter), and a re-plug finds the same pty.
    # The simulator's own messages go beside the record: the rig reads this
    # program's first line for the pty.
    err = open(os.path.join(logdir, "%d.sim.err" % os.getpid()), "w")
    proc = subprocess.Popen(sim, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    first = proc.stdout.readline().decode()
    paths = [w for w in first.split() if w.startswith("/dev/")]
    if not paths:
        sys.stderr.write("wire_relay: the simulator named no pty: %r\n" % first)
        return 1
    inner = os.open(paths[0], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(inner)
    log = open(os.path.join(logdir, "%d.wire" % os.getpid()), "w", buffering=1)

    def forward(sig, _frame):
        proc.send_signal(sig)
    signal.signal(signal.SIGUSR1, forward)
    signal.signal(signal.SIGUSR2, forward)

    def end(_sig, _frame):
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
        os._exit(0)
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)

    print(os.ttyname(slave), flush=True)
    while proc.poll() is None:
        try:
            ready, _, _ = select.select([master, inner], [], [], 0.5)
        except InterruptedError:
            continue
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                time.sleep(0.01)
                continue
            if not data:
                continue
            t = time.time()
            if fd == master:
                log.write("%.6f > %s\n" % (t, data.hex()))
                os.write(inner, data)
            else:
                log.write("%.6f < %s\n" % (t, data.hex()))
                os.write(master, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

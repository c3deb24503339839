#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zelmprog on the real USB-serial stack: one VM (QEMU's FTDI FT232 on xHCI,
the kernel's ftdi_sio, real udev), simulated adapters on the host side.

    vm_cli.py SHARED BUILD SOURCE

Info, write with verify, read and blank check on ttyUSB0; unplugs mid-write,
mid-erase and mid-read; the re-plugged adapter found again (ttyUSB0, or
ttyUSB1 while a dead holder keeps ttyUSB0); a second program refused, as
root and as a user in dialout; /dev/serial/by-id names; `list`; the
low-latency request and its undoing in QEMU's trace of the FTDI control
requests; a gang of four at the wire's pace."""
import os, re, shlex, signal, sys, time

# No __pycache__ beside the rig, which CI keeps read-only, nor in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmtest  # noqa: E402
from vmtest import sent, wait_until  # noqa: E402

SHARED, BUILD, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
rig = vmtest.load_rig(SHARED)
ZP = os.path.join(BUILD, "zelmprog")
USER = "zelmvm"
# What zelmprog may take from the unplug to its end (host clock, through
# QMP, the guest's driver and the agent's report).
END_BOUND = 0.100
c = vmtest.Checks()


def q(s):
    return shlex.quote(s)


def image(path, size, seed):
    data = bytes(((i * 31 + seed) * 7 + (i >> 8)) & 0xFF for i in range(size))
    with open(path, "wb") as f:
        f.write(data)
    return data


def latency_requests(vm):
    """The FTDI SET_LATENCY_TIMER values in QEMU's trace, in order."""
    try:
        with open(os.path.join(vm.rundir, "qemu-trace.log")) as f:
            return [int(m.group(1), 16) for m in
                    re.finditer(r"got control 0x4009, value (0x[0-9a-f]+)", f.read())]
    except FileNotFoundError:
        return []


def unplug_during(vm, logs, a, argv, started, port="ttyUSB0", what=""):
    """Starts argv, unplugs `a` once started(wire so far) says so; checks the end."""
    t_job = time.time()
    job = vm.spawn(argv, timeout=120)
    ok = wait_until(lambda: job.done() or started(sent(logs, a, t_job), job.peek()["err"]), 60)
    if not c.check("%s: under way before the unplug" % what, ok and not job.done(),
                   job.wait(5) if job.done() else "never started"):
        return
    t = vm.unplug(a.name)
    r = job.wait(30)
    took = r.t_end - t
    c.figure("end after the unplug %s" % what, "%.0f ms" % (took * 1000))
    c.check("%s: exit 4" % what, r.rc == 4, r)
    c.check("%s: the message names the port" % what, port in r.err, r.err)
    c.check("%s: ends within %.0f ms of the unplug" % (what, END_BOUND * 1000), took <= END_BOUND,
            "%.3f s" % took)
    # Nothing after the hang-up: the relay keeps the pty, so any byte the
    # program still wrote would show.
    time.sleep(0.3)
    after = sent(logs, a, t + 0.02)
    c.check("%s: nothing sent after the unplug" % what, after == b"", after)


def main():
    with rig.VM(qemu_trace="usb_serial_*") as vm:
        c.figure("boot", "%.1f s (%s)" % (vm.boot_seconds, vm.accel))
        logs = os.path.join(vm.rundir, "wire")
        os.makedirs(logs)
        vmtest.use_relay(rig, BUILD, logs)
        img = os.path.join(vm.share, "fw.bin")
        data = image(img, 256, 5)
        big = os.path.join(vm.share, "big.bin")
        image(big, 4096, 9)

        # udev with the package's rule, and a plain user in dialout.
        vm.sh("mkdir -p /etc/udev/rules.d && cp %s /etc/udev/rules.d/" %
              q(os.path.join(SOURCE, "data", "60-zelmprog.rules")))
        vm.sh("/lib/systemd/systemd-udevd --daemon && udevadm trigger --action=add && "
              "udevadm settle --timeout=20", timeout=40)
        vm.sh("useradd -M -N -g users -G dialout -s /bin/sh %s" % USER)
        as_user = ["setpriv", "--reuid=%s" % USER, "--regid=users", "--init-groups", "--"]

        a0 = vm.plug("a0", ["--chip", "89S51", "--paced"])
        c.check("ttyUSB0 appears", vm.wait_tty(1) == ["ttyUSB0"])
        vm.sh("udevadm settle --timeout=10")
        drv = vm.run("readlink /sys/bus/usb-serial/devices/ttyUSB0/driver").out
        c.check("ttyUSB0 is ftdi_sio's", drv.strip().endswith("ftdi_sio"), drv)

        # info, with -v saying what the low-latency request came to.
        before = len(latency_requests(vm))
        r = vm.run([ZP, "info", "-v", "-P", "ttyUSB0"], timeout=60)
        c.check("info: exit 0, AT89S51", r.rc == 0 and "AT89S51" in r.out, r)
        c.check("info -v: \"Low-latency mode set on /dev/ttyUSB0\"",
                "Low-latency mode set on /dev/ttyUSB0" in r.out + r.err, r)
        reqs = latency_requests(vm)[before:]
        c.check("latency: SET_LATENCY 1 sent, then the timer put back", 1 in reqs and
                reqs.index(1) < len(reqs) - 1 and reqs[-1] != 1, reqs)
        r = vm.run("cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer")
        c.check("latency: the timer is back after the program", r.out.strip() != "1", r.out)

        # write with verify, read, blank check.
        t = time.monotonic()
        r = vm.run([ZP, "write", img, "-P", "ttyUSB0"], timeout=120)
        one_board = time.monotonic() - t
        c.check("write with verify: exit 0", r.rc == 0 and "erif" in r.out + r.err, r)
        c.figure("one board, 256-byte write and verify", "%.2f s" % one_board)
        out = os.path.join(vm.share, "out.bin")
        r = vm.run([ZP, "read", out, "-P", "ttyUSB0"], timeout=120)
        with open(out, "rb") as f:
            back = f.read()
        c.check("read: exit 0, the flash as written", r.rc == 0 and back[:len(data)] == data and
                back[len(data):] == b"\xff" * (len(back) - len(data)), r)
        r = vm.run([ZP, "blank-check", "-P", "ttyUSB0"], timeout=120)
        c.check("blank check of a written chip: exit 6", r.rc == 6, r)
        r = vm.run([ZP, "erase", "-P", "ttyUSB0"], timeout=60)
        r2 = vm.run([ZP, "blank-check", "-P", "ttyUSB0"], timeout=120)
        c.check("erase, then blank check: exit 0", r.rc == 0 and r2.rc == 0, (r, r2))

        # by-id and list.
        byid = vm.run("ls /dev/serial/by-id/").out.split()
        name = next((n for n in byid if "VMRIG-a0" in n), None)
        c.check("udev made a /dev/serial/by-id name", name is not None, byid)
        if name:
            path = "/dev/serial/by-id/" + name
            r = vm.run([ZP, "info", "-P", path], timeout=60)
            c.check("info on the by-id name", r.rc == 0 and "AT89S51" in r.out, r)
            r = vm.run([ZP, "list"], timeout=30)
            c.check("list: the by-id name, USB ids, serial, driver",
                    all(s in r.out for s in (name, "0403:6001", "VMRIG-a0", "ftdi_sio")), r.out)
        r = vm.run(as_user + [ZP, "info", "-P", "ttyUSB0"], timeout=60)
        c.check("a user in dialout opens the port", r.rc == 0, r)

        # A second program on a port in use: refused as root and as the user;
        # then the first is unplugged mid-write.
        t_job = time.time()
        holder = vm.spawn([ZP, "write", big, "-P", "ttyUSB0"], timeout=120)
        wait_until(lambda: len(sent(logs, a0, t_job)) > 200, 30)
        for who, pre in (("root", []), ("a user in dialout", as_user)):
            r = vm.run(pre + [ZP, "info", "-P", "ttyUSB0"], timeout=30)
            c.check("a second program as %s: refused, exit 3, \"in use\"" % who,
                    r.rc == 3 and "in use" in r.err, r)
        c.check("the first program goes on", not holder.done())
        r = vm.run("cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer")
        c.check("latency: the timer is 1 ms while the program runs", r.out.strip() == "1", r.out)
        t = vm.unplug("a0")
        r = holder.wait(30)
        took = r.t_end - t
        c.figure("end after the unplug mid-write", "%.0f ms" % (took * 1000))
        c.check("unplug mid-write: exit 4", r.rc == 4, r)
        c.check("unplug mid-write: the message names the port", "ttyUSB0" in r.err, r.err)
        c.check("unplug mid-write: ends within 100 ms", took <= END_BOUND, "%.3f s" % took)
        time.sleep(0.3)
        after = sent(logs, a0, t + 0.02)
        c.check("unplug mid-write: nothing sent after", after == b"", after)

        # Re-plugged with nothing holding the old tty: ttyUSB0 again, and it works.
        vm.replug("a0")
        c.check("re-plug: ttyUSB0 again", vm.wait_tty(1) == ["ttyUSB0"])
        r = vm.run([ZP, "info", "-P", "ttyUSB0"], timeout=60)
        c.check("re-plug: info works", r.rc == 0 and "AT89S51" in r.out, r)

        # Mid-read.
        unplug_during(vm, logs, a0, [ZP, "read", os.path.join(vm.share, "r.bin"), "-P", "ttyUSB0"],
                      lambda s, err: "read 10%" in err, what="mid-read")

        # Mid-erase: an adapter that never answers the "e", so that the unplug
        # surely comes while the erase is waited for (detection and "p" are
        # the 7 commands answered before the "e").
        a1 = vm.plug("a1", ["--chip", "89S52", "--paced", "--fault", "mute-after", "7"])
        c.check("a second adapter: ttyUSB0", vm.wait_tty(1) == ["ttyUSB0"])
        unplug_during(vm, logs, a1, [ZP, "erase", "-P", "ttyUSB0"],
                      lambda s, err: s.endswith(b"rpe"), what="mid-erase")

        # A dead holder keeps ttyUSB0: the re-plugged adapter is ttyUSB1.
        vm.replug("a0")
        vm.wait_tty(1)
        dead = vm.spawn(["python3", "-c", "import os, time; os.open('/dev/ttyUSB0', os.O_RDWR | "
                         "os.O_NOCTTY | os.O_NONBLOCK); print('held', flush=True); time.sleep(120)"],
                        timeout=150)
        c.check("a holder on ttyUSB0", wait_until(lambda: "held" in dead.peek()["out"], 20),
                dead.peek())
        vm.unplug("a0")
        vm.replug("a0")
        ttys = vm.wait_tty(1)
        r = vm.run("ls /dev/ttyUSB*")
        c.check("re-plug with a dead holder: ttyUSB1", "ttyUSB1" in r.out, (ttys, r.out))
        r = vm.run([ZP, "info", "-P", "ttyUSB1"], timeout=60)
        c.check("re-plug with a dead holder: ttyUSB1 works", r.rc == 0 and "AT89S51" in r.out, r)
        dead.signal(signal.SIGKILL)
        vm.unplug("a0", stop_sim=True)

        # A gang of four at the wire's pace: four paced adapters take about
        # one board's time, not four.
        vmtest.use_plain_sim(rig, BUILD)
        gang = [vm.plug("g%d" % i, ["--chip", "89S52", "--paced"]) for i in range(4)]
        vm.wait_tty(4)
        vm.sh("udevadm settle --timeout=10")
        ports = vm.run("ls /dev/ttyUSB*").out.split()
        c.check("four adapters plugged", len(ports) == 4, ports)
        t = time.monotonic()
        r = vm.run([ZP, "write", img, "-P", ports[0]], timeout=120)
        single = time.monotonic() - t
        c.check("gang: one board alone", r.rc == 0, r)
        args = [ZP, "write", img]
        for p in ports:
            args += ["-P", p]
        t = time.monotonic()
        r = vm.run(args, timeout=300)
        four = time.monotonic() - t
        c.check("gang of four: exit 0, four boards ok", r.rc == 0 and
                len(re.findall(r"\bok\b", r.out)) >= 4, r)
        c.figure("gang", "one board %.2f s, four boards %.2f s (%.2fx)" % (single, four,
                                                                          four / single))
        c.check("gang of four at the wire's pace: within 1.5 times one board's time",
                four <= 1.5 * single, "%.2f s against %.2f s" % (four, single))
    return c.end()


if __name__ == "__main__":
    sys.exit(vmtest.run_session(main, c, rig.VMError))

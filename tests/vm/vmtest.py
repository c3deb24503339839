# SPDX-License-Identifier: GPL-3.0-or-later
"""What the vm tests share: the rig (../shared/vm), the checks and their
summary, the record of the wire that wire_relay.py keeps."""
import glob, os, shutil, subprocess, sys, time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


class Checks:
    """Named checks: each one printed as it is made, the run ending with
    "N passed, N failed" and exit 1 on any failure."""

    def __init__(self):
        self.passed = self.failed = 0
        self.t0 = time.monotonic()

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("ok     %s" % name, flush=True)
        else:
            self.failed += 1
            print("FAILED %s%s" % (name, ("\n       " + str(detail).replace("\n", "\n       "))
                                    if detail else ""), flush=True)
        return ok

    def figure(self, name, value):
        print("figure %s: %s" % (name, value), flush=True)

    def reset(self):
        self.passed = self.failed = 0
        self.t0 = time.monotonic()

    def end(self):
        print("vm session: %.1f s" % (time.monotonic() - self.t0))
        print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
        return 1 if self.failed else 0


def run_session(main, checks, vm_error):
    """main(), a whole VM session, as the exit code. Once more, from the
    start, only when QEMU itself died by a signal (software emulation's
    device_del has crashed it with SIGSEGV): the emulator's fault, not the
    program's; a second crash, or any other failure of the rig, fails."""
    for attempt in range(2):
        try:
            return main()
        except vm_error as e:
            if attempt == 0 and "QEMU ended with signal" in str(e):
                print("NOTE: QEMU crashed, not the program (%s); the session runs once more" % e,
                      flush=True)
                checks.reset()
                continue
            print("FAILED the rig: %s" % e)
            return 1
    return 1


def load_rig(shared):
    """The rig's VM module, or exit 77 with the reason where QEMU cannot run."""
    rig = os.path.join(shared, "vm")
    if not os.path.exists(os.path.join(rig, "vm.py")):
        print("SKIP: no VM rig at %s" % rig)
        sys.exit(SKIP)
    qemu = os.environ.get("VMRIG_QEMU", "qemu-system-x86_64")
    if not shutil.which(qemu):
        print("SKIP: %s is not installed (apt-get install qemu-system-x86), QEMU cannot run here"
              % qemu)
        sys.exit(SKIP)
    r = subprocess.run([qemu, "-version"], capture_output=True, text=True)
    if r.returncode != 0:
        print("SKIP: %s does not run here: %s" % (qemu, (r.stderr or r.stdout).strip()))
        sys.exit(SKIP)
    if not glob.glob("/boot/vmlinuz-*"):
        print("SKIP: no kernel in /boot for the guest (apt-get install linux-image-amd64)")
        sys.exit(SKIP)
    sys.path.insert(0, rig)
    import vm  # noqa: E402
    return vm


def use_relay(vm, build, logdir):
    """Simulators plugged from now on sit behind wire_relay.py."""
    vm.SIM_COMMAND = "%s %s %s %s" % (sys.executable, os.path.join(HERE, "wire_relay.py"), logdir,
                                      os.path.join(build, "zelm-adapter-sim"))


def use_plain_sim(vm, build):
    vm.SIM_COMMAND = os.path.join(build, "zelm-adapter-sim")


def wire(logdir, adapter):
    """[(host time, ">" or "<", bytes)] of one adapter's relay, oldest first."""
    path = os.path.join(logdir, "%d.wire" % adapter.sim.pid)
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    out.append((float(parts[0]), parts[1], bytes.fromhex(parts[2])))
    except FileNotFoundError:
        pass
    return out


def sent(logdir, adapter, since=0.0, until=None):
    """What the program sent to the adapter between two host times."""
    return b"".join(d for t, k, d in wire(logdir, adapter)
                    if k == ">" and t >= since and (until is None or t < until))


def wait_until(pred, timeout, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()

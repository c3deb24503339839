#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The station window's hot-plug on real udev events: the window test
VmStation.HotPlugOnRealUdev (tests/window/test_vm_station.cpp) runs in the
VM under Xvfb with systemd-udevd; it asks this driver, by files in the share,
to plug, unplug and signal the simulated adapters behind the emulated FTDI
bridges.

    vm_station.py SHARED BUILD SOURCE"""
import os, shlex, signal, sys, time

# No __pycache__ beside the rig, which CI keeps read-only, nor in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmtest  # noqa: E402

SHARED, BUILD, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
rig = vmtest.load_rig(SHARED)
c = vmtest.Checks()
SIGNALS = {"USR1": signal.SIGUSR1, "USR2": signal.SIGUSR2}


def serve(vm, folder, job, timeout):
    """Answers the test's requests until it ends; its Result."""
    n = 0
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        req = os.path.join(folder, "req.%d" % (n + 1))
        if os.path.exists(req):
            n += 1
            with open(req) as f:
                words = f.read().split()
            if words[0] == "plug":
                if words[1] in vm.adapters:
                    vm.replug(words[1])
                else:
                    vm.plug(words[1], ["--chip", "89S52", "--paced"])
            elif words[0] == "unplug":
                vm.unplug(words[1])
            elif words[0] == "signal":
                vm.adapters[words[1]].sim.signal(SIGNALS[words[2]])
            with open(os.path.join(folder, "ack.%d" % n), "w") as f:
                f.write("done\n")
            continue
        if job.done():
            return job.wait(5)
        time.sleep(0.005)
    job.signal(signal.SIGKILL)
    return job.wait(30)


def main():
    vmtest.use_plain_sim(rig, BUILD)
    with rig.VM() as vm:
        c.figure("boot", "%.1f s (%s)" % (vm.boot_seconds, vm.accel))
        folder = os.path.join(vm.share, "requests")
        os.makedirs(folder)
        vm.sh("mkdir -p /etc/udev/rules.d && cp %s /etc/udev/rules.d/" %
              shlex.quote(os.path.join(SOURCE, "data", "60-zelmprog.rules")))
        vm.sh("/lib/systemd/systemd-udevd --daemon && udevadm trigger --action=add && "
              "udevadm settle --timeout=20", timeout=40)
        vm.spawn("Xvfb :7 -screen 0 1280x1024x24 -noreset -nolisten tcp >/tmp/xvfb.log 2>&1",
                 reap_group=False)
        r = vm.run("for i in $(seq 200); do [ -e /tmp/.X11-unix/X7 ] && exit 0; sleep 0.05; "
                   "done; cat /tmp/xvfb.log; exit 1", timeout=20)
        if not c.check("Xvfb in the guest", r.rc == 0, r):
            return c.end()
        env = {"DISPLAY": ":7", "ZELM_VM_HOST": folder, "XDG_RUNTIME_DIR": "/tmp",
               "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
        job = vm.spawn([os.path.join(BUILD, "test_window"), "--gtest_filter=VmStation.*"],
                       env=env, cwd=BUILD, timeout=240)
        r = serve(vm, folder, job, 260)
        for line in r.out.splitlines():
            if line.startswith(("figure", "the kept tile", "[  FAILED", "[       OK")):
                print(line, flush=True)
        c.check("VmStation.HotPlugOnRealUdev", r.rc == 0 and "[  PASSED  ] 1 test" in r.out,
                "%s\n%s" % (r.out[-6000:], r.err[-3000:]))
    return c.end()


if __name__ == "__main__":
    sys.exit(vmtest.run_session(main, c, rig.VMError))

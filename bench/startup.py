#!/usr/bin/env python3
"""Start-up of the application against WebKitGTK's own MiniBrowser loading the same page.

Both run under one private Xvfb, alternating, several times. For each launch it measures, from the
moment the process is spawned:
  - paint: the page's body painted on screen (the screen shows the page's own background colour);
  - for both the memory of the process tree (the UI process and WebKit's web and network
    processes) once the page is shown, as USS and PSS (never summed RSS), and for the application
    also "setup reached" (its log line).
It prints medians and the ratio application / MiniBrowser. Not a pass/fail test.

usage: bench/startup.py [--app build-core/bin/tarnwick] [--page web/placeholder/index.html]
                        [--color fafafa] [--runs 7]
The page must be the one compiled into the application (the placeholder for -DTW_BUILD_WEB=OFF
builds, web/dist/index.html otherwise); --color is its body background.
"""
import argparse
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p), ("destroy_image", ctypes.c_void_p)]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(XImage))


class Screen:
    def __init__(self, display, width, height):
        self.d = x11.XOpenDisplay(display.encode())
        if not self.d:
            sys.exit("cannot open the display")
        self.root = x11.XDefaultRootWindow(self.d)
        self.w, self.h = width, height

    def count(self, rgb):
        """How many pixels of the screen have exactly this colour."""
        img = x11.XGetImage(self.d, self.root, 0, 0, self.w, self.h, 0xFFFFFFFF, 2)  # ZPixmap
        size = img.contents.bytes_per_line * img.contents.height
        data = ctypes.string_at(img.contents.data, size)
        DESTROY(img.contents.destroy_image)(img)
        b, g, r = rgb[2], rgb[1], rgb[0]
        return data.count(bytes([b, g, r]))


def tree_memory_kib(pid):
    """Memory of a process and all its descendants as (USS, PSS) in KiB: the pages only this tree
    maps (private) and its proportional share of the pages it maps with others. Summed RSS would
    count each shared library once per process."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    uss, pss, todo = 0, 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                text = f.read()
        except OSError:
            continue
        field = lambda name: int(m.group(1)) if (m := re.search(rf"^{name}:\s+(\d+) kB", text, re.M)) else 0
        uss += field("Private_Clean") + field("Private_Dirty")
        pss += field("Pss")
    return uss, pss


def launch_once(cmd, env, screen, rgb, log=None, timeout=30):
    painted_before = screen.count(rgb)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    paint = None
    while time.monotonic() - t0 < timeout:
        if screen.count(rgb) >= painted_before + 20000:
            paint = (time.monotonic() - t0) * 1000
            break
        time.sleep(0.002)
    setup = None
    if log:
        deadline = time.monotonic() + 5
        while setup is None and time.monotonic() < deadline:
            try:
                with open(log) as f:
                    m = re.search(r"startup: builder setup reached at (\d+) ms", f.read())
                    setup = int(m.group(1)) if m else None
            except OSError:
                pass
            time.sleep(0.01)
    time.sleep(1.0)  # let the page settle before reading memory
    mem = tree_memory_kib(proc.pid)
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    time.sleep(0.3)
    return paint, setup, mem[0], mem[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", default=os.path.join(ROOT, "build-core/bin/tarnwick"))
    ap.add_argument("--page", default=os.path.join(ROOT, "web/placeholder/index.html"))
    ap.add_argument("--color", default="fafafa")
    ap.add_argument("--runs", type=int, default=7)
    a = ap.parse_args()
    rgb = bytes.fromhex(a.color)

    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    screen = Screen(display, 1400, 900)
    results = {"tarnwick": [], "MiniBrowser": []}
    try:
        for run in range(a.runs):
            for name in (("tarnwick", "MiniBrowser") if run % 2 == 0 else ("MiniBrowser", "tarnwick")):
                home = tempfile.mkdtemp(prefix="tw-bench-")
                env = {k: v for k, v in os.environ.items()
                       if k not in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
                env.update(HOME=home, DISPLAY=display, NO_AT_BRIDGE="1")
                if name == "tarnwick":
                    log = os.path.join(home, ".local/state/com.fenwold.tarnwick/tarnwick.log")
                    r = launch_once([a.app], env, screen, rgb, log)
                else:
                    r = launch_once([MINIBROWSER, "file://" + os.path.abspath(a.page)], env, screen, rgb)
                results[name].append(r)
                shutil.rmtree(home, ignore_errors=True)
    finally:
        xvfb.terminate()

    def med(name, i):
        vals = [r[i] for r in results[name] if r[i] is not None]
        return statistics.median(vals) if vals else float("nan")

    ours, base = med("tarnwick", 0), med("MiniBrowser", 0)
    print(f"runs: {a.runs} each, alternating; page: {a.page}")
    print(f"tarnwick     page painted: median {ours:7.1f} ms   (setup reached: median {med('tarnwick', 1):.0f} ms)")
    print(f"MiniBrowser  page painted: median {base:7.1f} ms")
    print(f"ratio tarnwick / MiniBrowser (page painted): {ours / base:.2f}  (target <= 1.2)")
    uss, base_uss = med("tarnwick", 2), med("MiniBrowser", 2)
    print(f"memory of the process tree 1 s after paint, USS: tarnwick median {uss / 1024:.0f} MiB, "
          f"MiniBrowser median {base_uss / 1024:.0f} MiB, ratio {uss / base_uss:.2f} (target <= 1.2)")
    print(f"  PSS: tarnwick median {med('tarnwick', 3) / 1024:.0f} MiB, MiniBrowser median {med('MiniBrowser', 3) / 1024:.0f} MiB")
    for name in results:
        print(f"  {name:12s} paint ms: {[None if r[0] is None else round(r[0]) for r in results[name]]}")


if __name__ == "__main__":
    main()

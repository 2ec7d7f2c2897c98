#!/usr/bin/env python3
"""Start-up of the application against WebKitGTK's own MiniBrowser, in one of two modes.

Document mode (--doc [FILE.md]): the application is started the way a person starts it with a file
(the path on its command line), each run in a fresh temporary HOME (announcement cards recorded as
seen, so that none covers the document). Without FILE a ~10 KB Markdown document with headings,
lists, code and links is generated. From the moment the process is spawned it measures:
  - text on screen: the first screen frame holding 90 % of the text pixels (dark pixels on the
    light page) of the picture the screen settles on; the screen is sampled all along;
  - the page's "content-visible" mark from the application's start-up report in its log, put on
    the spawn's clock through the log's time stamp of its "builder setup reached" line;
  - styled: the later of the two (the page's own styling runs before the frame it marks);
  - the memory of the whole process tree once settled, USS and PSS.
Per run it prints the mark minus the screen frame: the mark should not come before the frame.
The baseline is MiniBrowser, in the same Xvfb and the same run, alternating, loading a static HTML
page holding the same text rendered plainly (headings, paragraphs, list items, preformatted code,
one tiny inline style), timed the same way to the settled first paint of that text.

Page mode (--page, the default without --doc): both run under one private Xvfb, alternating, several
times. For each launch it measures, from the moment the process is spawned:
  - paint: the page's body painted on screen (the screen shows the page's own background colour);
  - for both the memory of the process tree (the UI process and WebKit's web and network
    processes) once the page is shown, as USS and PSS (never summed RSS), and for the application
    also "setup reached" (its log line).
It prints medians and the ratio application / MiniBrowser. Not a pass/fail test.

usage: bench/startup.py [--app build-core/bin/tarnwick] [--page web/placeholder/index.html]
                        [--color fafafa] [--runs 7]
       bench/startup.py --doc [FILE.md] [--app build/bin/tarnwick] [--runs 7]
The page must be the one compiled into the application (the placeholder for -DTW_BUILD_WEB=OFF
builds, web/dist/index.html otherwise); --color is its body background.
"""
import argparse
import datetime
import html
import json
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

    def grab(self):
        """The whole screen, 4 bytes a pixel (BGRX)."""
        img = x11.XGetImage(self.d, self.root, 0, 0, self.w, self.h, 0xFFFFFFFF, 2)  # ZPixmap
        data = ctypes.string_at(img.contents.data, img.contents.bytes_per_line * img.contents.height)
        DESTROY(img.contents.destroy_image)(img)
        return data


# Pixels of text on a light page: dark but not the black of the bare screen (green channel 1..119).
TEXT_SHADES = bytes(1 if 0 < v < 120 else 0 for v in range(256))


def text_pixels(data):
    return data[1::4].translate(TEXT_SHADES).count(1)


def default_document():
    """About 10 KB of Markdown: headings, paragraphs with links and emphasis, lists, code blocks."""
    words = ("the river keeps its banks where the old mill stood and the path goes on past the "
             "orchard toward the hill where the wind turns every evening").split()
    parts = ["# Field notes on a small valley\n",
             "A record kept over one season, with **lists**, `code` and [links](https://example.org/).\n"]
    for i in range(1, 16):
        sentence = " ".join(words[(i * 3 + k) % len(words)] for k in range(40))
        parts.append(f"## Section {i}: walking the {words[i % len(words)]} path\n")
        parts.append(f"{sentence.capitalize()}, see [note {i}](https://example.org/notes/{i}) and *the map*.\n")
        parts.append("".join(f"- item {i}.{k}: {words[(i + k) % len(words)]} and **{words[(i + 2 * k) % len(words)]}**\n"
                             for k in range(1, 5)))
        parts.append(f"### Code {i}\n")
        parts.append(f"```python\ndef walk_{i}(steps):\n    total = 0\n    for s in range(steps):\n"
                     f"        total += s * {i}\n    return total\n```\n")
        parts.append("".join(f"{k}. step {k} of part {i}, a `value_{k}` kept\n" for k in range(1, 4)))
    return "\n".join(parts)


def static_html(markdown):
    """The document's text rendered plainly: headings, paragraphs, list items, preformatted code."""
    out, code = [], None
    for line in markdown.splitlines():
        if code is not None:
            if line.startswith("```"):
                out.append("<pre>" + html.escape("\n".join(code)) + "</pre>")
                code = None
            else:
                code.append(line)
            continue
        if line.startswith("```"):
            code = []
        elif m := re.match(r"(#{1,6}) (.*)", line):
            n = len(m.group(1))
            out.append(f"<h{n}>{html.escape(m.group(2))}</h{n}>")
        elif m := re.match(r"(?:[-*]|\d+\.) (.*)", line):
            out.append(f"<li>{html.escape(m.group(1))}</li>")
        elif line.strip():
            out.append(f"<p>{html.escape(line)}</p>")
    return ("<!doctype html><html><head><meta charset='utf-8'><title>doc</title>"
            "<style>body{font:15px sans-serif;margin:2em;background:#fff;color:#222}</style></head><body>\n"
            + "\n".join(out) + "\n</body></html>\n")


def startup_log(log):
    """From the application's log: the wall-clock time of its process start (its start-up clock's
    zero, from the line stamping "builder setup reached") and its "content-visible" mark (ms since
    that zero), each None until logged."""
    try:
        with open(log) as f:
            text = f.read()
    except OSError:
        return None, None
    zero = mark = None
    if m := re.search(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] .*startup: builder setup reached at (\d+) ms", text, re.M):
        stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").astimezone()
        zero = stamp.timestamp() - int(m.group(2)) / 1000
    if m := re.search(r"\[perf\.startup\] \(ms since process start\).*\bcontent-visible=(\d+)", text):
        mark = int(m.group(1))
    return zero, mark


# The document counts as drawn once the screen holds this share of the settled picture's text pixels.
DRAWN_SHARE = 0.9
# Fewer text pixels than this are a window's frame, menus and toolbar, not a document.
MIN_TEXT = 5000


def launch_styled(cmd, env, screen, cwd, log=None, timeout=60, settle=1.5):
    """Spawns `cmd` and samples the screen until the document's text is on it and its picture has
    settled (its text pixels changed by < 2 % for `settle` s; for the application also its start-up
    report logged). Returns (drawn ms: the first frame holding DRAWN_SHARE of the settled text,
    content-visible ms on the same clock or None, USS KiB, PSS KiB, text pixels settled, distinct frames,
    the longest step between two screen samples in ms)."""
    frames = []  # (ms since spawn, text pixels, picture) of each distinct picture
    wall0 = time.time()
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    last_change = 0.0
    zero = mark = None
    step, prev = 0.0, 0.0  # the longest time between two screen samples
    while time.monotonic() - t0 < timeout:
        data = screen.grab()
        now = (time.monotonic() - t0) * 1000
        step, prev = max(step, now - prev), now
        if not frames or data != frames[-1][2]:
            n = text_pixels(data)
            if not frames or abs(n - frames[-1][1]) > 0.02 * max(n, frames[-1][1], 1):
                last_change = now
            frames.append((now, n, data))
        if log and mark is None:
            zero, mark = startup_log(log)
        if frames[-1][1] >= MIN_TEXT and now - last_change >= settle * 1000 and (not log or mark is not None):
            break
        time.sleep(0.002)
    settled = frames[-1][1]
    drawn = None
    if settled >= MIN_TEXT:
        drawn = next(t for t, n, _ in frames if n >= DRAWN_SHARE * settled)
    if os.environ.get("TW_BENCH_FRAMES"):  # raw BGRX pictures of each distinct frame, for a look
        out = os.environ["TW_BENCH_FRAMES"]
        os.makedirs(out, exist_ok=True)
        for t, n, data in frames:
            with open(os.path.join(out, f"{os.path.basename(cmd[0])}-{t:07.0f}-{n}.bgrx"), "wb") as f:
                f.write(data)
    # The mark on the spawn's clock: its own clock starts when the process's main code runs.
    visible = None if mark is None or zero is None else mark + (zero - wall0) * 1000
    uss, pss = tree_memory_kib(proc.pid)
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    time.sleep(0.3)
    return drawn, visible, uss, pss, settled, len(frames), step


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


def clean_env(home, display):
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
    env.update(HOME=home, DISPLAY=display, NO_AT_BRIDGE="1")
    return env


def start_xvfb():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return xvfb, ":" + xvfb.stdout.readline().decode().strip()


def doc_main(a):
    work = tempfile.mkdtemp(prefix="tw-bench-doc-")
    if a.doc:
        with open(a.doc, encoding="utf-8") as f:
            text = f.read()
    else:
        text = default_document()
    doc = os.path.join(work, "notes.md")
    with open(doc, "w", encoding="utf-8") as f:
        f.write(text)
    page = os.path.join(work, "notes.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(static_html(text))

    xvfb, display = start_xvfb()
    screen = Screen(display, 1400, 900)
    results = {"tarnwick": [], "MiniBrowser": []}
    try:
        for run in range(a.runs):
            for name in (("tarnwick", "MiniBrowser") if run % 2 == 0 else ("MiniBrowser", "tarnwick")):
                home = tempfile.mkdtemp(prefix="tw-bench-")
                env = clean_env(home, display)
                if name == "tarnwick":
                    conf = os.path.join(home, ".config/com.fenwold.tarnwick")
                    os.makedirs(conf)
                    with open(os.path.join(conf, "settings.json"), "w") as f:
                        json.dump({"last_seen_version": "0.15.6", "setup_card_rev": 1}, f)
                    log = os.path.join(home, ".local/state/com.fenwold.tarnwick/tarnwick.log")
                    r = launch_styled([a.app, doc], env, screen, home, log)
                else:
                    r = launch_styled([MINIBROWSER, "file://" + page], env, screen, home)
                if name == "tarnwick":
                    # Styled only once both hold: the text is on screen and the page says it drew it.
                    both = [v for v in r[:2] if v is not None]
                    styled = max(both) if len(both) == 2 else None
                else:
                    styled = r[0]  # the plain page has no styling to wait for
                results[name].append((styled,) + r)
                fmt = lambda v: "-" if v is None else f"{v:.0f}"
                extra = ""
                if name == "tarnwick":
                    gap = None if None in r[:2] else r[1] - r[0]
                    extra = f"  (text on screen {fmt(r[0])} ms, content-visible mark {fmt(r[1])} ms, mark - screen {fmt(gap)} ms)"
                print(f"run {run + 1} {name:12s} styled {fmt(styled)} ms{extra}  USS {r[2] / 1024:.0f} MiB  "
                      f"PSS {r[3] / 1024:.0f} MiB  text px {r[4]}  frames {r[5]}  longest sampling step {r[6]:.0f} ms", flush=True)
                shutil.rmtree(home, ignore_errors=True)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    def med(name, i):
        vals = [r[i] for r in results[name] if r[i] is not None]
        return statistics.median(vals) if vals else float("nan")

    ours, base = med("tarnwick", 0), med("MiniBrowser", 0)
    print(f"runs: {a.runs} each, alternating; document: {a.doc or 'generated'} ({len(text.encode())} bytes); "
          f"times from the spawn")
    print(f"tarnwick     first styled frame of the document: median {ours:7.1f} ms   "
          f"(text on screen: median {med('tarnwick', 1):.0f} ms, content-visible mark: median {med('tarnwick', 2):.0f} ms)")
    print(f"MiniBrowser  first paint of the static page's text: median {base:7.1f} ms")
    print(f"ratio tarnwick / MiniBrowser (start-up to the styled frame): {ours / base:.2f}  (target <= 1.3)")
    gaps = [r[2] - r[1] for r in results["tarnwick"] if r[1] is not None and r[2] is not None]
    print(f"content-visible mark - first frame with the text on screen, ms (>= 0: the mark follows the frame, "
          f"within the screen sampling's step): {[round(g) for g in gaps]}")
    uss, base_uss = med("tarnwick", 3), med("MiniBrowser", 3)
    print(f"memory of the process tree once settled, USS: tarnwick median {uss / 1024:.0f} MiB, "
          f"MiniBrowser median {base_uss / 1024:.0f} MiB, ratio {uss / base_uss:.2f} (target <= 1.2)")
    print(f"  PSS: tarnwick median {med('tarnwick', 4) / 1024:.0f} MiB, MiniBrowser median {med('MiniBrowser', 4) / 1024:.0f} MiB")
    for name in results:
        print(f"  {name:12s} styled ms: {[None if r[0] is None else round(r[0]) for r in results[name]]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--doc", nargs="?", const="", default=None,
                    help="document mode: start the application with this Markdown file (a generated one without it)")
    ap.add_argument("--app", default=os.path.join(ROOT, "build-core/bin/tarnwick"))
    ap.add_argument("--page", default=os.path.join(ROOT, "web/placeholder/index.html"))
    ap.add_argument("--color", default="fafafa")
    ap.add_argument("--runs", type=int, default=7)
    a = ap.parse_args()
    if a.doc is not None:
        return doc_main(a)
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

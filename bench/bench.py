#!/usr/bin/python3
"""Runs every benchmark job and prints one line per job, then "N of M goals met".

usage: bench.py BIN_DIR SCRATCH_DIR DETAILS_FILE

Each figure is measured in this run, with its anchor run beside it (alternating, so both see the
same machine); timings are medians of several runs and are compared as ratios. Every run's raw
figures go to DETAILS_FILE."""

import filecmp
import math
import calendar
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BIN, SCRATCH, DETAILS = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, where python3-pandas is installed

RUNS = int(os.environ.get("KYRANE_BENCH_RUNS", "5"))
MONITOR_SECONDS = float(os.environ.get("KYRANE_BENCH_MONITOR_SECONDS", "60"))
STRESS_FRAMES = int(os.environ.get("KYRANE_BENCH_STRESS_FRAMES", "1382400"))
IDLE_SECONDS = float(os.environ.get("KYRANE_BENCH_IDLE_SECONDS", "10"))
ARCHIVE_NIGHTS = int(os.environ.get("KYRANE_BENCH_ARCHIVE_NIGHTS", "365"))
NETWORK_SECONDS = float(os.environ.get("KYRANE_BENCH_NETWORK_SECONDS", "60"))
NETWORK_STATIONS = int(os.environ.get("KYRANE_BENCH_NETWORK_STATIONS", "200"))
BACKLOG_HOURS = float(os.environ.get("KYRANE_BENCH_BACKLOG_HOURS", "8"))
# Only the jobs named here (numbers, comma-separated: "9,10"); every job when unset.
ONLY = [j for j in os.environ.get("KYRANE_BENCH_ONLY", "").split(",") if j]

LINE_RATE = 23040  # bytes/s at 230400 bit/s, 10 bits a byte
LINE_FRAMES = 2304  # 10-byte monitoring frames a second at the line rate
IMAGE_BYTES = 20_000_000

LAST_CPU = 0.0
details = open(DETAILS, "w")
results = []  # (met, line)


def log(*parts):
    text = " ".join(str(p) for p in parts)
    details.write(text + "\n")
    details.flush()


def progress(text):
    sys.stderr.write(f"[bench] {text}\n")
    sys.stderr.flush()


def env():
    e = dict(os.environ)
    e["QT_QPA_PLATFORM"] = "offscreen"
    e["HOME"] = os.path.join(SCRATCH, "home")
    e["XDG_RUNTIME_DIR"] = os.path.join(SCRATCH, "runtime")
    e.pop("KYRANE_EXTRA_PORTS", None)
    return e


def run(cmd, timeout=900):
    """Runs cmd; returns (wall seconds, stdout, stderr). Raises on a failure."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise RuntimeError(f"{cmd[0]} timed out")
    seconds = time.perf_counter() - start
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {child.returncode}: {err.decode(errors='replace')}")
    return seconds, out.decode(), err.decode()


def run_measured(cmd, timeout=900, stdout_path=None):
    """Runs cmd; returns (wall seconds, peak RSS in kB of that child, stderr). Raises on a
    failure. The child's own rusage comes from wait4, so the peak is its alone. Its output goes
    to `stdout_path` when given."""
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE, env=env())
    if stdout_path:
        out.close()
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() > deadline:
            child.kill()
            raise RuntimeError(f"{cmd[0]} timed out")
        time.sleep(0.001)
    seconds = time.perf_counter() - start
    global LAST_CPU  # the child's user + system seconds, for the jobs that show them
    LAST_CPU = usage.ru_utime + usage.ru_stime
    child.returncode = os.waitstatus_to_exitcode(status)
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {child.returncode}: {err}")
    return seconds, usage.ru_maxrss, err


def fields(line):
    out = {}
    for item in line.split()[1:]:
        key, _, value = item.partition("=")
        try:
            out[key] = float(value)
        except ValueError:
            out[key] = value
    return out


def lines_of(stdout, word):
    return [fields(l) for l in stdout.splitlines() if l.startswith(word + " ")]


def median(values):
    return statistics.median(values)


def report(job, name, ours, anchor, ratio, goal, met):
    """met: True or False for a line with a goal, None for a line shown beside one (no goal):
    it prints "shown" and stays out of the "N of M goals met" count."""
    mark = "shown" if met is None else "met" if met else "MISSED"
    line = f"{job:<4}{name:<32} ours: {ours:<50} anchor: {anchor:<36} ratio: {ratio:<9} goal: {goal:<34} {mark}"
    if met is not None:
        results.append((met, line))
    print(line, flush=True)
    log("RESULT", line)


def failed(job, name, goal, why):
    report(job, name, f"FAILED ({why})", "-", "-", goal, False)


def guarded(job, name, goal, body):
    try:
        body()
    except Exception as e:  # one job failing must not hide the others
        log("ERROR", job, repr(e))
        failed(job, name, goal, str(e).splitlines()[0][:120] if str(e) else type(e).__name__)


# ----------------------------------------------------------------------------- inputs

def make_inputs():
    progress("generating a 20,000,000-byte memory image of 3 sequences and its CSV")
    image = os.path.join(SCRATCH, "image.dat")
    _, out, _ = run([f"{BIN}/kyrane-bench-memory", image, "3", str(IMAGE_BYTES), "1"])
    log("inputs", out.strip())
    _, out, _ = run([f"{BIN}/kyrane-convert", "--force", image])
    log("inputs", out.strip())
    csv = os.path.join(SCRATCH, "image.csv")
    log("inputs", csv, os.path.getsize(csv), "bytes")
    return image, csv


# ----------------------------------------------------------------------------- jobs

def job_convert(image):
    name, goal = "convert 20 MB memory image", "<= 1.4x the streaming-write floor"
    ours_csv = os.path.join(SCRATCH, "image.csv")
    anchor_csv = os.path.join(SCRATCH, "anchor.csv")
    floor_csv = os.path.join(SCRATCH, "floor.csv")
    floor_text = os.path.join(SCRATCH, "floor-text.csv")

    def body():
        ours, floor, c_anchor = [], [], []
        ours_cmd = [f"{BIN}/kyrane-convert", "--force", image]
        anchor_cmd = [f"{BIN}/c_converter", image, anchor_csv]
        # The floor streams the same 45 MB of ready text into a new file, flushed (fsync) and
        # renamed as kyrane-convert does, so both pay the same for a conversion that survives a
        # power cut; its input is a copy of our CSV, read from the page cache.
        shutil.copyfile(ours_csv, floor_text)
        floor_cmd = [f"{BIN}/floor_write", floor_text, floor_csv]
        run(ours_cmd), run(anchor_cmd), run(floor_cmd)  # warm the page cache for all three
        # Compared in pieces: reading both whole would raise this process's peak memory, which
        # the children started later inherit in their own peak figure.
        if not filecmp.cmp(ours_csv, anchor_csv, shallow=False):
            raise RuntimeError("the two CSV files differ")
        for i in range(RUNS):
            trio = [(ours_cmd, ours_csv, ours), (floor_cmd, floor_csv, floor),
                    (anchor_cmd, anchor_csv, c_anchor)]
            k = i % 3
            for cmd, output, into in trio[k:] + trio[:k]:
                # Each writes a new file: replacing one costs the file system more than the
                # conversion itself (ext4 flushes a file truncated or renamed over another).
                os.remove(output)
                into.append(run(cmd)[0])
        log("convert ours s", ours, "floor s", floor, "C converter s", c_anchor)
        o, f, a = median(ours), median(floor), median(c_anchor)
        report(1, name, f"{o:.3f} s", f"{f:.3f} s (write 45 MB, fsync, rename)", f"{o / f:.2f}x",
               goal, o <= 1.4 * f)
        # The plain C converter (one fresh 45 MB buffer, written once, no fsync), kept beside.
        report("1b", "convert, against a C converter", f"{o:.3f} s",
               f"{a:.3f} s (C converter -O2, no fsync)", f"{o / a:.2f}x", "none", None)

    guarded(1, name, goal, body)


def sequence_lines(csv, wanted, out):
    """Writes the measures of sequence `wanted` as "seconds value" lines, gracebat's input."""
    number = 0
    with open(csv, "rb") as f, open(out, "w") as o:
        for line in f:
            if line.startswith(b"Id"):
                number += 1
            elif number == wanted and b";" in line:
                t, v = line.split(b";")[:2]
                o.write(f"{int(t) / 100:.2f} {int(v)}\n")
            elif number > wanted:
                break


def job_plot(csv):
    name, goal = "open 45 MB CSV, plot 833k points", "<= 1.2x the floor, peak <= 40 MB"
    grace_goal = ">= 3x faster than gracebat"

    def body():
        ours_cmd = [f"{BIN}/kyrane-plot", csv, "--sequence", "1", "--png",
                    os.path.join(SCRATCH, "ours.png")]
        floor_cmd = [f"{BIN}/kyrane-bench-floor-plot", csv, "1"]
        lines = os.path.join(SCRATCH, "sequence1.txt")
        sequence_lines(csv, 1, lines)
        params = os.path.join(SCRATCH, "grace.par")
        with open(params, "w") as p:
            p.write("VIEW 0.08, 0.12, 2.3, 0.9\nAUTOSCALE\n")
        # -maxpath: without it gracebat draws only part of a curve this long.
        grace_cmd = ["gracebat", "-maxpath", "2000000", "-hardcopy", "-hdevice", "PNG",
                     "-fixed", "1004", "411", "-printfile", os.path.join(SCRATCH, "grace.png"),
                     lines, "-param", params]
        runs = {"ours": ([], [], []), "floor": ([], [], []), "grace": ([], [], [])}
        trio = [("ours", ours_cmd), ("floor", floor_cmd), ("grace", grace_cmd)]
        for cmd in (ours_cmd, floor_cmd, grace_cmd):
            run_measured(cmd)  # warm the page cache and the libraries
        for i in range(RUNS):
            k = i % 3
            for key, cmd in trio[k:] + trio[:k]:
                seconds, peak, _ = run_measured(cmd)
                runs[key][0].append(seconds)
                runs[key][1].append(peak)
                runs[key][2].append(LAST_CPU)
            progress(f"  plot run {i + 1}/{RUNS}")
        for png in ("ours.png", "grace.png"):
            if os.path.getsize(os.path.join(SCRATCH, png)) < 1000:
                raise RuntimeError(f"{png} is nearly empty")
        log("plot", {k: {"s": v[0], "kB": v[1], "cpu s": v[2]} for k, v in runs.items()})
        # Judged on wall time; the CPU time (user + system) is shown beside, since on a busy
        # machine the wall time is mostly waiting for a core.
        oc, fc, gc = (median(runs[k][2]) for k in ("ours", "floor", "grace"))
        ot, om = median(runs["ours"][0]), median(runs["ours"][1])
        ft, fm = median(runs["floor"][0]), median(runs["floor"][1])
        gt, gm = median(runs["grace"][0]), median(runs["grace"][1])
        report(2, name, f"{ot:.3f} s (CPU {oc:.3f}), peak {om / 1024:.0f} MB",
               f"{ft:.3f} s (CPU {fc:.3f}), peak {fm / 1024:.0f} MB (floor)",
               f"{ot / ft:.2f}x", goal,
               ot <= 1.2 * ft and om <= 40 * 1024)
        report("2b", "plot 833k points, against gracebat", f"{ot:.3f} s (CPU {oc:.3f})",
               f"{gt:.3f} s (CPU {gc:.3f}), peak {gm / 1024:.0f} MB (gracebat)", f"{gt / ot:.1f}x", grace_goal,
               gt >= 3 * ot)

    guarded(2, name, goal, body)


def job_replot():
    # Both charts hold the points whole; each redraw is judged on the thread's CPU time of the
    # replot call (its wall time on a core of its own; the wall time, with whatever else the
    # machine ran, is shown beside). The anchor is a plain QCPGraph sharing the same points,
    # drawn by QCustomPlot's own sampling (a walk over every visible point).
    cases = [("3", "replot 10,000,000-point charts", 10_000_000, 8.0),
             ("3b", "replot 833,000-point charts", 833_000, 2.0)]
    appends = {}
    for job, name, points, budget in cases:
        goal = f"<= {budget:g} ms CPU in both charts"

        def body():
            cpu = {"live": [], "visu": [], "qcp": []}
            wall = {"live": [], "visu": [], "qcp": []}
            for i in range(3):
                _, out, _ = run([f"{BIN}/kyrane-bench-replot", str(points), "20"], timeout=1200)
                log("replot", out.strip().replace("\n", " | "))
                for f in lines_of(out, "replot"):
                    # The emulator's stamps pass 0xFFFFFF, which a file reads as erased memory:
                    # the visualisation chart may hold one measure less.
                    if not points - 1 <= f["points"] <= points:
                        raise RuntimeError(f"{f['chart']} chart holds {f['points']:.0f} points")
                    cpu[f["chart"]].append(f["median_cpu_ms"])
                    wall[f["chart"]].append(f["median_ms"])
                for f in lines_of(out, "append"):
                    appends.setdefault(points, []).append(f["cpu_ns_per_point"])
            l, v, q = (median(cpu[k]) for k in ("live", "visu", "qcp"))
            worst = max(l, v)
            report(job, name,
                   f"live {l:.2f} ms, visualisation {v:.2f} ms CPU "
                   f"(wall {median(wall['live']):.1f}/{median(wall['visu']):.1f})",
                   f"{q:.1f} ms (QCustomPlot alone)",
                   f"{worst / budget:.2f}x", goal, worst <= budget)

        guarded(job, name, goal, body)

    # Live appends stay O(1) through a stamp wrap at 2^24: the CPU time per append of the
    # 10,000,000 frames against that of the 833,000, in the same run.
    name, goal = "live appends 10M, stamps wrap", "<= 1.5x the 833k rate (O(1))"
    if 10_000_000 in appends and 833_000 in appends:
        big, small = median(appends[10_000_000]), median(appends[833_000])
        report("3c", name, f"{big:.0f} ns CPU a point", f"{small:.0f} ns a point at 833k",
               f"{big / small:.2f}x", goal, big <= 1.5 * small)
    else:
        failed("3c", name, goal, "the replot runs did not report their appends")


def job_download(image):
    name, goal = "download 20 MB over a pty", ">= 1000x line rate, file identical"

    def body():
        runs = 3
        _, out, _ = run([f"{BIN}/kyrane-bench-live", "download", image, str(runs)], timeout=600)
        log("download", out.strip().replace("\n", " | "))
        got = lines_of(out, "download")
        if len(got) != runs:
            raise RuntimeError("a download run did not report")
        intact = all(f["identical"] == 1 and f["completed"] == 1 for f in got)
        rate = IMAGE_BYTES / median([f["seconds"] for f in got])
        ratio = rate / LINE_RATE
        report(4, name,
               f"{rate / 1e6:.1f} MB/s, {'every byte intact' if intact else 'FILE DIFFERS'}",
               f"{LINE_RATE} B/s (230400 bit/s)", f"{ratio:.0f}x", goal,
               ratio >= 1000 and intact)

    guarded(4, name, goal, body)


def monitoring_verdict(f, rate):
    """Every frame sent reached the chart, in order, the connection held, nothing dropped."""
    all_plotted = f["plotted"] >= f["sent"] and f["gaps"] == 0 and f["caught_up"] == 1
    held = f["connected"] == 1
    offered = rate * f["stream_seconds"] if rate else f["sent"]
    not_dropped = f["sent"] >= 0.99 * offered  # the photometer drops frames nobody reads
    return all_plotted and held and not_dropped


def job_monitor():
    name, goal = "live monitoring 5,000 frames/s", "every frame plotted, p99 < 50 ms"
    rate = 5000

    def body():
        _, out, _ = run([f"{BIN}/kyrane-bench-live", "monitor", str(rate),
                         str(MONITOR_SECONDS)], timeout=MONITOR_SECONDS + 300)
        log("monitor", out.strip())
        f = lines_of(out, "monitor")[0]
        ok = monitoring_verdict(f, rate)
        report(5, name,
               f"{f['plotted']:.0f}/{f['sent']:.0f} in {f['stream_seconds']:.0f} s, "
               f"p99 {f['p99_ms']:.1f} ms, window "
               f"{100 * f['window_cpu_seconds'] / f['all_seconds']:.0f}% CPU",
               "50 ms p99 heartbeat lateness", f"{f['p99_ms'] / 50:.2f}x", goal,
               ok and f["p99_ms"] < 50)

    guarded(5, name, goal, body)


def job_stress():
    name, goal = "10 min of line-rate frames", "every frame plotted, p99 < 50 ms"
    # Twenty times the line rate: the 10 minutes pass in 30 s, long enough for the heartbeat's
    # p99 to be more than the single worst pause.
    rate = LINE_FRAMES * 20

    def body():
        _, out, _ = run([f"{BIN}/kyrane-bench-live", "monitor", str(rate), "300",
                         str(STRESS_FRAMES)], timeout=600)
        log("stress", out.strip())
        f = lines_of(out, "monitor")[0]
        # Nothing is offered faster than the window takes it, so the stream must at least keep
        # up with the line rate's maximum.
        ok = monitoring_verdict(f, rate) and f["reached"] == 1 and f["fps"] >= LINE_FRAMES
        report("5b", name,
               f"{f['plotted']:.0f}/{f['sent']:.0f} in {f['all_seconds']:.1f} s, "
               f"p99 {f['p99_ms']:.1f} ms",
               f"{STRESS_FRAMES / LINE_FRAMES:.0f} s at {LINE_FRAMES} frames/s",
               f"{f['fps'] / LINE_FRAMES:.0f}x", goal, ok and f["p99_ms"] < 50)

    guarded("5b", name, goal, body)


NIGHT_HOURS = float(os.environ.get("KYRANE_BENCH_NIGHT_HOURS", "8"))


def job_night():
    name, goal = f"a night live: {NIGHT_HOURS:g} h at {LINE_FRAMES} frames/s", \
        "< 300 MB; time per frame flat; every sample recorded"

    def body():
        _, out, _ = run([f"{BIN}/kyrane-bench-night", str(NIGHT_HOURS), str(LINE_FRAMES)],
                        timeout=3600)
        log("night", out.strip())
        f = lines_of(out, "night")[0]
        every = f["recorded"] == f["frames"] + f["real_frames"] and f["last_stamp_ok"] == 1
        # Flat: the last hour's frames cost at most half as much again as the first hour's.
        flat = f["last_hour_ns"] <= 1.5 * f["first_hour_ns"]
        report("5c", name,
               f"{f['rss_mb']:.0f} MB at the end (peak {f['peak_mb']:.0f}), "
               f"{f['ns_per_frame'] / 1000:.2f} us a frame (first hour "
               f"{f['first_hour_ns'] / 1000:.2f}, last {f['last_hour_ns'] / 1000:.2f}), "
               f"{f['recorded']:.0f}/{f['frames'] + f['real_frames']:.0f} recorded",
               "1.07 GB, 80% of a core after 8 h", f"{f['peak_mb'] / 300:.2f}x", goal,
               every and flat and f["peak_mb"] < 300)

    guarded("5c", name, goal, body)


def job_idle():
    name, goal = "idle, half a frame buffered", "< 1% of a core"

    def body():
        _, out, _ = run([f"{BIN}/kyrane-bench-live", "idle", str(IDLE_SECONDS)],
                        timeout=IDLE_SECONDS * 2 + 120)
        log("idle", out.strip())
        f = lines_of(out, "idle")[0]
        if f["open"] != 1 or f["frames_delivered"] != 0:
            raise RuntimeError("the port closed or the half frame was delivered")
        report(6, name,
               f"{f['connected_percent']:.3f}% of a core over {IDLE_SECONDS:.0f} s",
               f"0 (unconnected: {f['baseline_percent']:.3f}%)",
               "-", goal, f["connected_percent"] < 1.0)

    guarded(6, name, goal, body)


def job_start(csv):
    name, goal = "start to first window; memory", "< 0.5 s; idle < 100 MB"

    def body():
        starts, idle, loaded = [], [], []
        for i in range(RUNS):
            begin = time.perf_counter()
            child = subprocess.Popen([f"{BIN}/kyrane-bench-start", csv], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env(), text=True)
            first = child.stdout.readline()
            shown = time.perf_counter() - begin
            rest = child.stdout.read()
            if child.wait(timeout=120) != 0 or first.strip() != "shown":
                raise RuntimeError("kyrane-bench-start failed")
            f = lines_of(rest, "memory")[0]
            starts.append(shown)
            idle.append(f["idle_kb"])
            loaded.append(f["loaded_kb"])
        # The program itself, idle: its resident memory a while after it started.
        program = []
        for i in range(3):
            child = subprocess.Popen([f"{BIN}/kyrane"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env())
            time.sleep(2.0)
            rss = -1
            with open(f"/proc/{child.pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            child.terminate()
            child.wait(timeout=30)
            if rss < 0:
                raise RuntimeError("kyrane did not stay up")
            program.append(rss)
        log("start s", starts, "idle kB", idle, "loaded kB", loaded, "kyrane idle kB", program)
        s = median(starts)
        idle_mb = max(median(idle), median(program)) / 1024
        report(7, name,
               f"{s:.3f} s; idle {idle_mb:.0f} MB; 45 MB CSV loaded {median(loaded) / 1024:.0f} MB",
               "0.5 s; 1.3 GB reserved", f"{s / 0.5:.2f}x", goal, s < 0.5 and idle_mb < 100)

    guarded(7, name, goal, body)


def nights_folder(nights):
    """A folder of `nights` generated nights of 36,000 measures (made once a run)."""
    folder = os.path.join(SCRATCH, f"nights-{nights}")
    if not os.path.isdir(folder):
        progress(f"  generating {nights} nights of 36,000 measures")
        _, out, _ = run([f"{BIN}/kyrane-bench-nights", folder, str(nights), "36000"])
        log("nights inputs", out.strip())
    return folder


def job_nights():
    name, goal = "a year of nights: heat map PNG", "< 0.5 s, peak < 300 MB"

    def body():
        folder = nights_folder(365)
        # The station's zone only: raw values on a log scale, as the anchor draws them.
        stations = os.path.join(SCRATCH, "nights-stations.ini")
        with open(stations, "w") as f:
            f.write("[0000042]\ntimezone = Europe/Paris\n")
        ours_png = os.path.join(SCRATCH, "ours-nights.png")
        anchor_png = os.path.join(SCRATCH, "anchor-nights.png")
        ours_cmd = [f"{BIN}/kyrane-plot", "--nights", folder, "--stations", stations, "--png",
                    ours_png, "--size", "1200x600"]
        anchor_cmd = [PYTHON, os.path.join(HERE, "pandas_nights.py"), folder, "Europe/Paris",
                      anchor_png]
        run(ours_cmd)  # warm the page cache
        ours_t, ours_m, anchor_t, anchor_m = [], [], [], []
        # The anchor takes many seconds a run: three of its runs are enough.
        for i in range(max(RUNS, 3)):
            pair = [(ours_cmd, ours_t, ours_m), (anchor_cmd, anchor_t, anchor_m)]
            for cmd, times, peaks in (pair if i % 2 == 0 else pair[::-1]):
                if cmd is anchor_cmd and len(anchor_t) >= 3:
                    continue
                seconds, peak, _ = run_measured(cmd)
                times.append(seconds)
                peaks.append(peak)
            progress(f"  nights run {i + 1}/{max(RUNS, 3)}")
        for png in (ours_png, anchor_png):
            if os.path.getsize(png) < 10000:
                raise RuntimeError(f"{png} is nearly empty")
        log("nights ours s", ours_t, "kB", ours_m, "anchor s", anchor_t, "kB", anchor_m)
        ot, om, at, am = median(ours_t), median(ours_m), median(anchor_t), median(anchor_m)
        report(9, name, f"{ot:.3f} s, peak {om / 1024:.0f} MB",
               f"{at:.2f} s, peak {am / 1024:.0f} MB (pandas)", f"{at / ot:.0f}x", goal,
               ot < 0.5 and om / 1024 < 300)

    guarded(9, name, goal, body)


def job_sequences():
    name, goal = "read CSV of 10 M one-measure sequences", "time per sequence within 1.5x of 1.25 M's"

    # 1.25 M and 2.5 M are 10 M / 8 and / 4: the table of sequences then stands at the same
    # fraction of its doubled capacity in every case, so its growth costs the same per sequence
    # and only a cost that grows faster than the count shows in the ratio.
    def body():
        _, out, _ = run([f"{BIN}/kyrane-bench-sequences", "1250000", "2500000", "10000000"])
        log("sequences", out.strip().replace("\n", " | "))
        per = {int(f["count"]): f["us_per_sequence"] for f in lines_of(out, "sequences")}
        ratio = per[10000000] / per[1250000]
        report(8, name, f"{per[10000000]:.2f} us/sequence at 10 M",
               f"{per[1250000]:.2f} us/sequence at 1.25 M", f"{ratio:.2f}x", goal, ratio <= 1.5)

    guarded(8, name, goal, body)

PG_BIN = "/usr/lib/postgresql/15/bin"


class PrivatePostgres:
    """A PostgreSQL cluster of this run: initdb in a temporary folder, the server on a unix
    socket in that folder only (no TCP), started and stopped by its process id. As root the
    cluster belongs to the postgres user, as initdb requires."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kyrane-bench-pg-")
        self.pid = None
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("postgres")
            os.chown(self.folder, self.user.pw_uid, self.user.pw_gid)

    def _as_owner(self):
        if self.user:
            os.setgid(self.user.pw_gid)
            os.setuid(self.user.pw_uid)

    def start(self):
        with open(os.path.join(self.folder, "initdb.log"), "wb") as log_file:
            subprocess.run([f"{PG_BIN}/initdb", "-D", f"{self.folder}/data", "-U", "postgres",
                            "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"],
                           stdout=log_file, stderr=subprocess.STDOUT, check=True,
                           preexec_fn=self._as_owner)
        # The server's own settings (fsync on): the anchor and ours write to the same server.
        log_file = open(os.path.join(self.folder, "server.log"), "wb")
        child = subprocess.Popen([f"{PG_BIN}/postgres", "-D", f"{self.folder}/data", "-k",
                                  self.folder, "-c", "listen_addresses="],
                                 stdout=log_file, stderr=subprocess.STDOUT,
                                 preexec_fn=self._as_owner)
        log_file.close()
        self.pid = child.pid
        self.child = child
        deadline = time.time() + 60
        while subprocess.run([f"{PG_BIN}/pg_isready", "-q", "-h", self.folder],
                             env=env()).returncode != 0:
            if child.poll() is not None or time.time() > deadline:
                raise RuntimeError("the private PostgreSQL did not start")
            time.sleep(0.1)

    def stop(self):
        if self.pid:
            os.kill(self.pid, signal.SIGINT)  # a fast shutdown
            self.child.wait(timeout=120)
            self.pid = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def _processes(self):
        """The server's children: its backends and its own workers."""
        pids = set()
        for task in os.listdir(f"/proc/{self.pid}/task"):
            with open(f"/proc/{self.pid}/task/{task}/children") as f:
                pids.update(f.read().split())
        return pids

    def _ended_cpu(self):
        """User + system CPU seconds of the server's children that have ended so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[13]) + int(parts[14])) / os.sysconf("SC_CLK_TCK")

    def run_measured(self, cmd, **kwargs):
        """run_measured(cmd) with LAST_CPU the client's CPU plus that of the server processes
        that served it: the backends that started meanwhile, counted once they have ended (an
        autovacuum worker started meanwhile counts too)."""
        global LAST_CPU
        present, before = self._processes(), self._ended_cpu()
        result = run_measured(cmd, **kwargs)
        client = LAST_CPU
        deadline = time.time() + 120
        while self._processes() - present:
            if time.time() > deadline:
                raise RuntimeError("a process of the private PostgreSQL did not end")
            time.sleep(0.01)
        LAST_CPU = client + self._ended_cpu() - before
        return result

    def psql(self, database, *commands):
        cmd = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.folder, "-U", "postgres",
               "-d", database]
        for c in commands:
            cmd += ["-c", c]
        return cmd

    def url(self, database):
        return f"postgresql://postgres@{self.folder.replace('/', '%2F')}:5432/{database}"


def import_counts(path):
    """The figures of kyrane-archive import's summary ("added: N", ...)."""
    counts = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().isdigit():
                counts[key.strip()] = int(value)
    return counts


def night_rows(folder, path, identity=42, station=None):
    """Writes the readings of the generated nights in `folder` as CSV rows (identity, utc in
    ms, raw), the rows the archive keeps of them: an instant is the file's date at 00:00 UTC
    plus its stamp in hundredths. With `station`, rows of today's schema's table instead
    (station, utc, raw, source 3, received 0). Returns the number of rows."""
    count = 0
    with open(path, "w") as out:
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".csv"):
                continue
            with open(os.path.join(folder, name)) as f:
                midnight = None
                for line in f:
                    if line.startswith("Date : "):
                        y, m, d = (int(x) for x in line[7:].strip().split("/"))
                        midnight = calendar.timegm((y, m, d, 0, 0, 0)) * 1000
                    elif ";" in line and midnight is not None:
                        stamp, raw = line.strip().split(";")
                        utc = midnight + int(stamp) * 10
                        out.write(f"{identity},{utc},{int(raw)}\n" if station is None
                                  else f"{station},{utc},{int(raw)},3,0\n")
                        count += 1
    return count


# Today's readings table before blocks (one row a reading), as the anchor of the size on disk.
ROW_TABLE = ("CREATE TABLE readings (station BIGINT NOT NULL, utc BIGINT NOT NULL,"
             " raw INTEGER NOT NULL, source SMALLINT NOT NULL, received BIGINT NOT NULL,"
             " PRIMARY KEY (station, utc))")


def job_archive_bytes():
    name, goal = "bytes a reading on disk, a year", "< 4 on SQLite, < 6 on PostgreSQL"

    def body():
        folder = nights_folder(ARCHIVE_NIGHTS)
        stations = os.path.join(folder, "stations.ini")
        rows = os.path.join(SCRATCH, "rows-v2.csv")
        count = night_rows(folder, rows, station=1)
        lite = os.path.join(SCRATCH, "bytes.sqlite")
        anchor_lite = os.path.join(SCRATCH, "bytes-v2.sqlite")
        for path in (lite, anchor_lite):
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
        # Ours: the import, a checkpoint and VACUUM; the blocks' table and its key.
        run([f"{BIN}/kyrane-archive", "import", folder, "--archive", f"sqlite:{lite}",
             "--stations", stations], timeout=1800)
        run(["sqlite3", lite, "PRAGMA wal_checkpoint(TRUNCATE)", "VACUUM"])
        _, out, _ = run(["sqlite3", lite, "SELECT SUM(pgsize) FROM dbstat WHERE name IN"
                         " ('reading_blocks', 'sqlite_autoindex_reading_blocks_1')"])
        ours_lite = int(out.strip()) / count
        run(["sqlite3", anchor_lite, ROW_TABLE + " WITHOUT ROWID"])
        run(["sqlite3", anchor_lite, f".import --csv {rows} readings"], timeout=1800)
        run(["sqlite3", anchor_lite, "VACUUM"])
        anchor_lite_bytes = os.path.getsize(anchor_lite) / count
        server = PrivatePostgres()
        try:
            server.start()
            run(server.psql("postgres", "CREATE DATABASE blocks", "CREATE DATABASE byrow"))
            run([f"{BIN}/kyrane-archive", "import", folder, "--archive", server.url("blocks"),
                 "--stations", stations], timeout=1800)
            run(server.psql("blocks", "VACUUM ANALYZE", "CHECKPOINT"))
            ours_pg = int(psql_value(server, "blocks",
                                     "SELECT SUM(pg_total_relation_size(relid))"
                                     " FROM pg_partition_tree('reading_blocks')")) / count
            run(server.psql("byrow", ROW_TABLE))
            run(server.psql("byrow", f"\\copy readings FROM '{rows}' WITH (FORMAT csv)"),
                timeout=1800)
            run(server.psql("byrow", "VACUUM ANALYZE", "CHECKPOINT"))
            anchor_pg = int(psql_value(server, "byrow",
                                       "SELECT pg_total_relation_size('readings')")) / count
        finally:
            server.stop()
        log("archive bytes", ours_lite, anchor_lite_bytes, ours_pg, anchor_pg)
        report("10d", name, f"SQLite {ours_lite:.2f}, PostgreSQL {ours_pg:.2f} bytes",
               f"a row a reading: {anchor_lite_bytes:.1f}, {anchor_pg:.1f}",
               f"{anchor_lite_bytes / ours_lite:.1f}x/{anchor_pg / ours_pg:.1f}x", goal,
               ours_lite < 4 and ours_pg < 6)

    guarded("10d", name, goal, body)


BLOCKS_MINUTE_STATIONS = int(os.environ.get("KYRANE_BENCH_BLOCKS_MINUTE_STATIONS", "50"))
BLOCKS_SECOND_STATIONS = int(os.environ.get("KYRANE_BENCH_BLOCKS_SECOND_STATIONS", "2"))
BLOCKS_NIGHTS = int(os.environ.get("KYRANE_BENCH_BLOCKS_NIGHTS", "365"))


def network_folder(name, stations, interval, first_identity):
    """`stations` copies of a generated year at a reading every `interval`, each its own
    photometer (its header's identity from first_identity up), in folder `name`."""
    folder = os.path.join(SCRATCH, name)
    if os.path.isdir(folder):
        return folder
    source = os.path.join(SCRATCH, f"{name}-source")
    run([f"{BIN}/kyrane-bench-nights", source, str(BLOCKS_NIGHTS), interval], timeout=1800)
    for k in range(stations):
        into = os.path.join(folder, f"{first_identity + k:07d}")
        os.makedirs(into)
        for file in os.listdir(source):
            if not file.endswith(".csv"):
                continue
            with open(os.path.join(source, file)) as f:
                text = f.read()
            with open(os.path.join(into, file), "w") as f:
                f.write(text.replace("Id : 0000042", f"Id : {first_identity + k:07d}", 1))
    shutil.rmtree(source, ignore_errors=True)
    return folder


def job_archive_network():
    name = "a network's year into PostgreSQL"
    goal = "a season < 1 s, < 6 bytes a reading"

    def body():
        minute = network_folder("network-minute", BLOCKS_MINUTE_STATIONS, "60s", 1000)
        second = network_folder("network-second", BLOCKS_SECOND_STATIONS, "1s", 2000)
        server = PrivatePostgres()
        try:
            server.start()
            run(server.psql("postgres", "CREATE DATABASE network"))
            url = server.url("network")
            summary = os.path.join(SCRATCH, "network-import.txt")
            folders = [os.path.join(top, station) for top in (minute, second)
                       for station in sorted(os.listdir(top))]
            import_s, _, _ = server.run_measured(
                [f"{BIN}/kyrane-archive", "import", *folders, "--archive", url],
                timeout=7200, stdout_path=summary)
            added = import_counts(summary).get("added", 0)
            run(server.psql("network", "VACUUM ANALYZE", "CHECKPOINT"))
            bytes_total = int(psql_value(server, "network",
                                         "SELECT SUM(pg_total_relation_size(relid))"
                                         " FROM pg_partition_tree('reading_blocks')"))
            # A season (three months of nights) of a station read every second, written back
            # as its nights' files.
            season = os.path.join(SCRATCH, "network-season")
            shutil.rmtree(season, ignore_errors=True)
            read_s, _, _ = run_measured([f"{BIN}/kyrane-archive", "nights", "--station", "2000",
                                         "--from", "2025-09-01", "--to", "2025-11-30",
                                         "--output", season, "--archive", url], timeout=600)
            season_readings = 0
            for file in os.listdir(season):
                with open(os.path.join(season, file)) as f:
                    season_readings += sum(1 for line in f if ";" in line)
        finally:
            server.stop()
        per = bytes_total / max(added, 1)
        log("archive network", import_s, added, bytes_total, read_s, season_readings)
        report("10e", name,
               f"{added / 1e6:.1f} M readings in {import_s:.0f} s, {per:.2f} bytes each; "
               f"a season ({season_readings / 1e6:.1f} M) in {read_s:.2f} s", "", "", goal,
               read_s < 1 and per < 6)

    guarded("10e", name, goal, body)


def job_archive():
    name, goal = f"import {ARCHIVE_NIGHTS} nights into the archive", \
        ">= 0.7x each floor's rate, peak < 300 MB"
    again_name, again_goal = "re-import the same nights", "adds nothing, < 0.5x the first"

    def body():
        runs = min(RUNS, 3)  # each run imports 13 M readings three times
        folder = nights_folder(ARCHIVE_NIGHTS)
        stations = os.path.join(folder, "stations.ini")
        expected = ARCHIVE_NIGHTS * 36000
        summary = os.path.join(SCRATCH, "import-summary.txt")

        def ours(url, measure=run_measured):
            """Imports the folder twice into `url`: (first s, peak kB, second s, peak kB, first
            CPU s)."""
            cmd = [f"{BIN}/kyrane-archive", "import", folder, "--archive", url,
                   "--stations", stations]
            first, first_kb, _ = measure(cmd, timeout=1800, stdout_path=summary)
            first_cpu = LAST_CPU
            added = import_counts(summary).get("added")
            if added != expected:
                raise RuntimeError(f"the import added {added} readings of {expected}")
            second, second_kb, _ = run_measured(cmd, timeout=1800, stdout_path=summary)
            again = import_counts(summary)
            if again.get("added") != 0 or again.get("readings") != expected:
                raise RuntimeError(f"the second import: {again}")
            return first, first_kb, second, second_kb, first_cpu

        # The floors' rows, the same as ours: (identity, utc in ms, raw) of every reading, as
        # the first import stored them.
        progress("  the floors' rows, from a first import")
        lite = os.path.join(SCRATCH, "archive.sqlite")
        ours(f"sqlite:{lite}")  # also warms the page cache
        rows = os.path.join(SCRATCH, "rows.csv")
        if night_rows(folder, rows) != expected:
            raise RuntimeError("the floors' rows are not those the import added")
        floor_table = ("CREATE TABLE readings (identity BIGINT NOT NULL, utc BIGINT NOT NULL,"
                       " raw INTEGER NOT NULL, PRIMARY KEY (identity, utc))")

        def remove_sqlite(path):
            for suffix in ("", "-wal", "-shm", "-journal"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)

        def lite_ours():
            remove_sqlite(lite)
            return ours(f"sqlite:{lite}")

        def lite_floor():
            floor_db = os.path.join(SCRATCH, "floor.sqlite")
            remove_sqlite(floor_db)
            run(["sqlite3", floor_db, floor_table + " WITHOUT ROWID"])
            seconds, _, _ = run_measured(["sqlite3", floor_db, f".import --csv {rows} readings"],
                                         timeout=1800)
            return seconds, LAST_CPU

        server = PrivatePostgres()
        try:
            server.start()
            made = [0]

            def fresh_database():
                made[0] += 1
                database = f"bench_{made[0]}"
                run(server.psql("postgres", f"CREATE DATABASE {database}"))
                return database

            def pg_ours():
                database = fresh_database()
                figures = ours(server.url(database), server.run_measured)
                run(server.psql("postgres", f"DROP DATABASE {database}"))
                return figures

            def pg_floor():
                database = fresh_database()
                run(server.psql(database, floor_table))
                seconds, _, _ = server.run_measured(
                    server.psql(database, f"\\copy readings FROM '{rows}' WITH (FORMAT csv)"),
                    timeout=1800)
                cpu = LAST_CPU
                run(server.psql("postgres", f"DROP DATABASE {database}"))
                return seconds, cpu

            figures = {"lite": [], "lite floor": [], "pg": [], "pg floor": []}
            for i in range(runs):
                jobs = [("lite", lite_ours), ("lite floor", lite_floor), ("pg", pg_ours),
                        ("pg floor", pg_floor)]
                k = i % len(jobs)
                for key, job in jobs[k:] + jobs[:k]:
                    figures[key].append(job())
                progress(f"  archive run {i + 1}/{runs}")
        finally:
            server.stop()
        log("archive", figures)

        def first(key):
            return median([f[0] for f in figures[key]])

        lt, lf, pt, pf = first("lite"), median([f[0] for f in figures["lite floor"]]), \
            first("pg"), median([f[0] for f in figures["pg floor"]])
        peak = max(max(f[1], f[3]) for key in ("lite", "pg") for f in figures[key]) / 1024
        lr, pr = lf / lt, pf / pt  # ours' rate against the floor's
        rate = expected / 1e6
        report(10, name,
               f"SQLite {lt:.1f} s ({rate / lt:.2f} M/s), PostgreSQL {pt:.1f} s "
               f"({rate / pt:.2f} M/s), peak {peak:.0f} MB",
               f"sqlite3 .import {lf:.1f} s, psql \\copy {pf:.1f} s",
               f"{lr:.2f}x/{pr:.2f}x", goal, lr >= 0.7 and pr >= 0.7 and peak < 300)
        la = median([f[2] for f in figures["lite"]]) / lt
        pa = median([f[2] for f in figures["pg"]]) / pt
        report("10b", again_name,
               f"SQLite {median([f[2] for f in figures['lite']]):.2f} s, PostgreSQL "
               f"{median([f[2] for f in figures['pg']]):.2f} s, 0 added",
               f"the first import: {lt:.1f} s, {pt:.1f} s", f"{la:.2f}x/{pa:.2f}x", again_goal,
               la < 0.5 and pa < 0.5)
        # The machine may be shared: the CPU the import took (on PostgreSQL with the server's
        # backends) against the floor's, for the same rows.
        lc, lfc = median([f[4] for f in figures["lite"]]), median([f[1] for f in figures["lite floor"]])
        pc, pfc = median([f[4] for f in figures["pg"]]), median([f[1] for f in figures["pg floor"]])
        report("10c", "the same import: CPU time",
               f"SQLite {lc:.1f} s, PostgreSQL {pc:.1f} s user + system (with the server's)",
               f"sqlite3 .import {lfc:.1f} s, psql \\copy {pfc:.1f} s",
               f"{lfc / lc:.2f}x/{pfc / pc:.2f}x", ">= 0.7x each floor's rate",
               lfc / lc >= 0.7 and pfc / pc >= 0.7)

    guarded(10, name, goal, body)


def job_archive_nights():
    name, goal = "a year of nights from the archive: PNG", "< 1 s on SQLite, <= 1.5x the files"

    def body():
        folder = nights_folder(365)
        stations = os.path.join(folder, "stations.ini")
        lite = os.path.join(SCRATCH, "year.sqlite")
        if not os.path.exists(lite):
            progress("  importing the year into SQLite")
            run([f"{BIN}/kyrane-archive", "import", folder, "--archive", f"sqlite:{lite}",
                 "--stations", stations], timeout=1800)
        # The same profiles on both sides: the two pictures must be the same bytes.
        files_png = os.path.join(SCRATCH, "files-nights.png")
        archive_png = os.path.join(SCRATCH, "archive-nights.png")
        files_cmd = [f"{BIN}/kyrane-plot", "--nights", folder, "--stations", stations, "--png",
                     files_png, "--size", "1200x600"]
        archive_cmd = [f"{BIN}/kyrane-plot", "--nights", "--archive", f"sqlite:{lite}",
                       "--station", "42", "--png", archive_png, "--size", "1200x600"]
        run(files_cmd)  # warm the page cache
        run(archive_cmd)
        with open(files_png, "rb") as a, open(archive_png, "rb") as b:
            if a.read() != b.read():
                raise RuntimeError("the heat map from the archive differs from the files'")
        ours_t, ours_m, files_t, ours_cpu, files_cpu = [], [], [], [], []
        for i in range(RUNS):
            pair = [(archive_cmd, ours_t, ours_cpu), (files_cmd, files_t, files_cpu)]
            for cmd, times, cpu in (pair if i % 2 == 0 else pair[::-1]):
                seconds, peak, _ = run_measured(cmd)
                times.append(seconds)
                cpu.append(LAST_CPU)
                if cmd is archive_cmd:
                    ours_m.append(peak)
        log("archive nights s", ours_t, "kB", ours_m, "files s", files_t, "cpu s", ours_cpu,
            "files cpu s", files_cpu)
        ot, ft = median(ours_t), median(files_t)
        report(11, name, f"{ot:.3f} s, peak {median(ours_m) / 1024:.0f} MB",
               f"{ft:.3f} s from the 365 files", f"{ot / ft:.2f}x", goal,
               ot < 1 and ot / ft <= 1.5)
        oc, fc = median(ours_cpu), median(files_cpu)
        report("11b", "the same: CPU time", f"{oc:.3f} s user + system",
               f"{fc:.3f} s from the 365 files", f"{oc / fc:.2f}x", "<= 1.5x the files' CPU",
               oc / fc <= 1.5)

    guarded(11, name, goal, body)


def job_archive_trend():
    name = f"the trend of {SEASON_YEARS} years from the archive"
    goal = "< 1 s, peak < 100 MB"

    def body():
        # Years of nights at one measure every 5 minutes, a network's cadence: the trend reads
        # the nights' rows, whatever their readings.
        nights = 365 * SEASON_YEARS
        folder = os.path.join(SCRATCH, f"trend-{nights}")
        if not os.path.isdir(folder):
            progress(f"  generating {nights} nights of a measure every 5 minutes")
            _, out, _ = run([f"{BIN}/kyrane-bench-nights", folder, str(nights), "300s",
                             "2010-01-01"])
            log("trend inputs", out.strip())
        stations = os.path.join(folder, "stations.ini")
        lite = os.path.join(SCRATCH, "trend.sqlite")
        if not os.path.exists(lite):
            progress("  importing them into SQLite")
            run([f"{BIN}/kyrane-archive", "import", folder, "--archive", f"sqlite:{lite}",
                 "--stations", stations], timeout=1800)
        ours_cmd = [f"{BIN}/kyrane-archive", "trend", "--station", "42", "--archive",
                    f"sqlite:{lite}"]
        files_cmd = [f"{BIN}/kyrane-export", "--trend", folder, "--stations", stations]
        _, ours_out, _ = run(ours_cmd)
        _, files_out, _ = run(files_cmd)
        if ours_out != files_out:
            raise RuntimeError("the trend from the archive differs from the files'")
        figures = timed_runs([("ours", ours_cmd), ("files", files_cmd)], RUNS)
        log("archive trend", figures, ours_out.strip())
        o, f = median(figures["ours"][0]), median(figures["files"][0])
        peak = median(figures["ours"][1]) / 1024
        report(14, name, f"{o:.3f} s (CPU {median(figures['ours'][2]):.2f} s), peak {peak:.0f} MB",
               f"{f:.2f} s from the {nights} files", f"{f / o:.0f}x faster", goal,
               o < 1 and peak < 100)

    guarded(14, name, goal, body)


# ----------------------------------------------------------------------------- network


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivateBroker:
    """A mosquitto of this run on a free port of 127.0.0.1, its persistence in the scratch folder
    (saved every minute, as a broker of a network would), stopped by its process id."""

    def __init__(self, name):
        self.folder = os.path.join(SCRATCH, name)
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(self.folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                    f"persistence_location {self.folder}/\nautosave_interval 60\n"
                    f"user {pwd.getpwuid(os.geteuid()).pw_name}\nmax_queued_messages 0\n")
        self.child = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        import socket
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("the private broker did not start")
                time.sleep(0.05)

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def stop(self):
        self.child.terminate()
        self.child.wait(timeout=30)


def cpu_seconds(pid):
    """User + system CPU seconds of a running process so far."""
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


class Serve:
    """kyrane-archive serve between a broker and an archive, its messages in a file."""

    def __init__(self, broker, url, name):
        self.err_path = os.path.join(SCRATCH, f"{name}.err")
        self.out_path = os.path.join(SCRATCH, f"{name}.out")
        spool = os.path.join(SCRATCH, f"{name}.spool")
        for path in (spool, spool + ".nights"):
            if os.path.exists(path):
                os.remove(path)
        with open(self.err_path, "wb") as err, open(self.out_path, "wb") as out:
            self.child = subprocess.Popen(
                [f"{BIN}/kyrane-archive", "serve", "--broker", broker.url(), "--archive", url,
                 "--spool", spool, "--client-id", f"kyrane-bench-{name}"],
                stdout=out, stderr=err, env=env())
        self.wait_for(lambda: "connected to" in self.messages(), 30)

    def messages(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait_for(self, condition, seconds):
        deadline = time.time() + seconds
        while not condition():
            if self.child.poll() is not None:
                raise RuntimeError(f"kyrane-archive serve ended: {self.messages()[-300:]}")
            if time.time() > deadline:
                raise RuntimeError(f"kyrane-archive serve: still waiting after {seconds} s")
            time.sleep(0.2)

    def stop(self):
        self.child.send_signal(signal.SIGTERM)
        self.child.wait(timeout=120)
        if self.child.returncode != 0:
            raise RuntimeError(f"serve exited {self.child.returncode}: {self.messages()[-300:]}")
        return import_counts(self.out_path)


def psql_value(server, database, sql):
    _, out, _ = run(server.psql(database, sql)[:-2] + ["-t", "-A", "-c", sql])
    return out.strip()


def job_network():
    name = f"{NETWORK_STATIONS} stations x 10/s into PostgreSQL"
    goal = "all stored, p99 < 2 s, serve < 0.5 core"

    def body():
        expected = int(NETWORK_STATIONS * 10 * NETWORK_SECONDS)
        stations_cmd = [f"{BIN}/kyrane-bench-stations", "127.0.0.1", "PORT",
                        str(NETWORK_STATIONS), "10", str(NETWORK_SECONDS)]
        server = PrivatePostgres()
        broker = None
        try:
            server.start()
            run(server.psql("postgres", "CREATE DATABASE network"))
            broker = PrivateBroker("network-broker")
            stations_cmd[2] = str(broker.port)

            # Ours: the archive service storing every sample into PostgreSQL. The stations are
            # met first for two seconds (each new one is put in the archive once, a commit of
            # its own), then measured: a network's stations are known to its archive.
            serve = Serve(broker, server.url("network"), "network-serve")

            def stored():
                return int(psql_value(server, "network",
                                      "SELECT COALESCE(SUM(count), 0) FROM reading_blocks"))
            warm = stations_cmd[:-1] + ["2"]
            run(warm, timeout=300)
            known = NETWORK_STATIONS * 10 * 2
            serve.wait_for(lambda: stored() >= known, 120)
            cpu0, wall0 = cpu_seconds(serve.child.pid), time.time()
            measured_from = int(wall0 * 1000)
            run(stations_cmd, timeout=NETWORK_SECONDS + 300)
            serve.wait_for(lambda: stored() >= known + expected, 120)
            cpu1, wall1 = cpu_seconds(serve.child.pid), time.time()
            # A block keeps when it was last written: the delay of its newest reading then,
            # and a second more for the oldest of that batch (a batch spans under a second).
            p99 = float(psql_value(server, "network",
                                   "SELECT percentile_disc(0.99) WITHIN GROUP"
                                   " (ORDER BY received - last_utc + 1000) FROM reading_blocks"
                                   f" WHERE last_utc >= {measured_from}")) / 1000
            counts = serve.stop()
            ours_core = (cpu1 - cpu0) / (wall1 - wall0)
            count = stored() - known

            # The floor: mosquitto_sub writing the raw payloads to a file, each with the time
            # it arrived.
            floor_path = os.path.join(SCRATCH, "network-floor.txt")
            with open(floor_path, "wb") as out:
                sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p",
                                        str(broker.port), "-q", "1", "-c", "-i",
                                        "kyrane-bench-floor", "-t", "kyrane/v1/+/+", "-F",
                                        "%U %p"], stdout=out)
            time.sleep(1)
            cpu0, wall0 = cpu_seconds(sub.pid), time.time()
            run(stations_cmd, timeout=NETWORK_SECONDS + 300)
            latencies, samples = [], 0
            deadline = time.time() + 120
            while True:
                with open(floor_path, "rb") as f:
                    lines = f.read().splitlines()
                samples = 0
                for line in lines:
                    utc_start = line.find(b'"utc":[')
                    samples += line[utc_start:line.find(b"]", utc_start)].count(b",") + 1
                if samples >= expected or time.time() > deadline:
                    break
                time.sleep(0.2)
            cpu1, wall1 = cpu_seconds(sub.pid), time.time()
            sub.terminate()
            sub.wait(timeout=30)
            for line in lines:
                arrived = float(line.split(b" ", 1)[0]) * 1000
                utc_start = line.find(b'"utc":[') + 7
                for t in line[utc_start:line.find(b"]", utc_start)].split(b","):
                    latencies.append((arrived - int(t)) / 1000)
            latencies.sort()
            floor_p99 = latencies[int(len(latencies) * 0.99)] if latencies else float("nan")
            floor_core = (cpu1 - cpu0) / (wall1 - wall0)
        finally:
            if broker:
                broker.stop()
            server.stop()
        log("network", "stored", count, "of", expected, "p99", p99, "core", ours_core, counts,
            "floor samples", samples, "p99", floor_p99, "core", floor_core)
        report(12, name,
               f"{count}/{expected} stored, p99 {p99:.2f} s, serve {ours_core:.2f} core",
               f"mosquitto_sub: p99 {floor_p99:.2f} s, {floor_core:.2f} core",
               f"{ours_core / max(floor_core, 1e-3):.1f}x cpu", goal,
               count == expected and p99 < 2 and ours_core < 0.5)

    guarded(12, name, goal, body)


def write_backlog(path, hours, rate=LINE_FRAMES):
    """A live recording of `hours` at `rate` samples a second, as the recorder names and writes
    it; the number of its samples and of its distinct instants (hundredths)."""
    total = int(hours * 3600 * rate)
    with open(path, "w", newline="") as f:
        f.write("Id : 0000042\r\nDate : 2026/12/15\r\nTime : 00:00:00\r\nLatitude : \r\n"
                "Longitude : \r\n")
        block = []
        for k in range(total):
            block.append("%07d;%08d\r\n" % (k * 100 // rate, 70000 + k % 997))
            if len(block) == 100000:
                f.write("".join(block))
                block = []
        f.write("".join(block))
    return total, (total - 1) * 100 // rate + 1


def job_backlog():
    name = f"a {BACKLOG_HOURS:g} h backlog through the broker"
    goal = ">= 0.5x the import's rate"

    def body():
        folder = os.path.join(SCRATCH, "backlog")
        os.makedirs(folder, exist_ok=True)
        recording = os.path.join(folder, "20261215_000000_0042.csv")
        progress(f"  writing {BACKLOG_HOURS:g} h of a station at {LINE_FRAMES} samples/s")
        total, keys = write_backlog(recording, BACKLOG_HOURS)
        server = PrivatePostgres()
        broker = None
        try:
            server.start()
            # The anchor: kyrane-archive import of the same recording into the same engine.
            run(server.psql("postgres", "CREATE DATABASE imported"))
            import_s, _, _ = run_measured([f"{BIN}/kyrane-archive", "import", recording,
                                           "--archive", server.url("imported")], timeout=3600)
            imported = int(psql_value(server, "imported",
                                      "SELECT COALESCE(SUM(count), 0) FROM reading_blocks"))

            # Ours: the station comes back and sends its whole recording through the broker.
            run(server.psql("postgres", "CREATE DATABASE backlog"))
            broker = PrivateBroker("backlog-broker")
            serve = Serve(broker, server.url("backlog"), "backlog-serve")
            acked = recording + ".acked"
            if os.path.exists(acked):
                os.remove(acked)
            start = time.time()
            run([f"{BIN}/kyrane-ctl", "publish", "--broker", broker.url(), recording],
                timeout=7200)

            def stored():
                return int(psql_value(server, "backlog",
                                      "SELECT COALESCE(SUM(count), 0) FROM reading_blocks"))
            serve.wait_for(lambda: stored() >= keys, 3600)
            backlog_s = time.time() - start
            counts = serve.stop()
        finally:
            if broker:
                broker.stop()
            server.stop()
        log("backlog", total, "samples", keys, "instants; import", import_s, "s", imported,
            "rows; backlog", backlog_s, "s", counts)
        if imported != keys:
            raise RuntimeError(f"the import stored {imported} rows of {keys}")
        report(13, name,
               f"{total / 1e6:.1f} M samples in {backlog_s:.1f} s ({total / backlog_s / 1e3:.0f} k/s)",
               f"kyrane-archive import {import_s:.1f} s ({total / import_s / 1e3:.0f} k/s)",
               f"{import_s / backlog_s:.2f}x", goal, import_s / backlog_s >= 0.5)

    guarded(13, name, goal, body)
# ----------------------------------------------------------------------------- seasons

SEASON_YEARS = int(os.environ.get("KYRANE_BENCH_SEASON_YEARS", "16"))
DUCKDB_DIR = os.environ.get("KYRANE_DUCKDB_DIR", "")


def season_stations(folder):
    """The generator's stations file (zone and zero point), as --stats and --nights read it."""
    return os.path.join(folder, "stations.ini")


def timed_runs(commands, runs):
    """Runs each (key, cmd) `runs` times, in rotating order; returns {key: ([s], [kB], [CPU s])}
    (CPU: user + system, which a loaded machine disturbs less than the wall clock)."""
    out = {key: ([], [], []) for key, _ in commands}
    for i in range(runs):
        order = commands[i % len(commands):] + commands[:i % len(commands)]
        for key, cmd in order:
            seconds, peak, _ = run_measured(cmd)
            out[key][0].append(seconds)
            out[key][1].append(peak)
            out[key][2].append(LAST_CPU)
    return out


def job_season_stats():
    name = "statistics of a year of nights"
    goal = "<= 1.2x without clear figures, <= 1.5x floor, >= 2x faster than DuckDB"

    def body():
        folder = nights_folder(365)
        table = os.path.join(SCRATCH, "season-stats.csv")
        ours_cmd = [f"{BIN}/kyrane-export", "--stats", folder, "--stations",
                    season_stations(folder), "--output", table]
        # The same table with the clear-sky columns left empty: the statistics as they were
        # before the clear-sky test.
        plain_cmd = ours_cmd[:-1] + [os.path.join(SCRATCH, "season-stats-plain.csv"),
                                     "--no-clear"]
        floor_cmd = [f"{BIN}/kyrane-bench-floor-stats", folder]
        commands = [("ours", ours_cmd), ("plain", plain_cmd), ("floor", floor_cmd)]
        if DUCKDB_DIR:
            duck_cmd = ["env", f"KYRANE_DUCKDB_DIR={DUCKDB_DIR}", "node",
                        os.path.join(HERE, "duckdb_stats.mjs"), folder, str(os.cpu_count() or 2)]
            commands.append(("duckdb", duck_cmd))
        for _, cmd in commands:  # warm the page cache
            run(cmd)
        with open(table) as f:
            rows = sum(1 for _ in f) - 1
        if rows != 365:
            raise RuntimeError(f"{rows} rows of statistics, not 365")
        figures = timed_runs(commands, RUNS)
        log("season stats", figures)
        o, p, f = (median(figures[k][0]) for k in ("ours", "plain", "floor"))
        # CPU (user + system), which a loaded machine stretches less than the wall time.
        oc, pc, fc = (median(figures[k][2]) for k in ("ours", "plain", "floor"))
        cpu = f"CPU {oc:.2f} s vs {pc:.2f} s without clear figures, floor {fc:.2f} s"
        met = o <= 1.2 * p and o <= 1.5 * f
        anchor = f"without clear figures {p:.3f} s, floor {f:.3f} s"
        ratio = f"{o / p:.2f}x, {o / f:.2f}x"
        if "duckdb" in figures:
            d = median(figures["duckdb"][0])
            anchor += f", DuckDB {d:.3f} s"
            ratio += f", {d / o:.2f}x"
            met = met and d >= 2 * o
        else:
            anchor += " (no DuckDB)"
            met = False
        report(20, name, f"{o:.3f} s, peak {median(figures['ours'][1]) / 1024:.0f} MB, {cpu}",
               anchor, ratio, goal, met)

    guarded(20, name, goal, body)


def job_season_nights():
    name, goal = "heat map of a year of nights", "<= 1.3x floor (parse + Qt + PNG)"

    def body():
        folder = nights_folder(365)
        ours_png = os.path.join(SCRATCH, "season-nights.png")
        floor_png = os.path.join(SCRATCH, "season-floor.png")
        ours_cmd = [f"{BIN}/kyrane-plot", "--nights", folder, "--stations",
                    season_stations(folder), "--png", ours_png, "--size", "1200x600"]
        floor_cmd = [f"{BIN}/kyrane-bench-floor-nights", folder, floor_png, "1200x600"]
        commands = [("ours", ours_cmd), ("floor", floor_cmd)]
        for _, cmd in commands:
            run(cmd)
        figures = timed_runs(commands, RUNS)
        log("season nights", figures)
        o, f = median(figures["ours"][0]), median(figures["floor"][0])
        oc, fc = median(figures["ours"][2]), median(figures["floor"][2])
        peak = median(figures["ours"][1]) / 1024
        report(21, name, f"{o:.3f} s (CPU {oc:.2f} s), peak {peak:.0f} MB",
               f"{f:.3f} s (CPU {fc:.2f} s) (floor)", f"{o / f:.2f}x (CPU {oc / fc:.2f}x)", goal,
               o <= 1.3 * f)

    guarded(21, name, goal, body)


def job_season_years():
    name = f"{SEASON_YEARS} years of nights: heat map"
    goal = "time linear (exponent <= 1.05), < 100 MB"

    def body():
        nights = 365 * SEASON_YEARS
        free = shutil.disk_usage(SCRATCH).free
        if free < nights * 700_000:  # 650 kB a night, and room to spare
            raise RuntimeError(f"{free // 2**30} GB free: too little for {nights} nights")
        one, many = nights_folder(365), nights_folder(nights)
        figures = {}
        for key, folder in (("one", one), ("many", many)):
            png = os.path.join(SCRATCH, f"season-{key}.png")
            cmd = [f"{BIN}/kyrane-plot", "--nights", folder, "--stations",
                   season_stations(folder), "--png", png, "--size", "1200x600"]
            run(cmd)
            figures[key] = timed_runs([(key, cmd)], max(RUNS // 2, 1))[key]
        log("season years", figures)
        t1, tn = median(figures["one"][0]), median(figures["many"][0])
        c1, cn = median(figures["one"][2]), median(figures["many"][2])
        peak = median(figures["many"][1]) / 1024
        exponent = math.log(tn / t1) / math.log(SEASON_YEARS)
        cpu_exponent = math.log(cn / c1) / math.log(SEASON_YEARS)
        report(22, name, f"{tn:.2f} s (CPU {cn:.2f} s), peak {peak:.0f} MB",
               f"a year {t1:.3f} s (CPU {c1:.2f} s)",
               f"n^{exponent:.2f} (CPU n^{cpu_exponent:.2f})", goal,
               exponent <= 1.05 and peak < 100)
        shutil.rmtree(many, ignore_errors=True)  # gigabytes: gone before the next job

    guarded(22, name, goal, body)


def main():
    os.makedirs(os.path.join(SCRATCH, "home"), exist_ok=True)
    os.makedirs(os.path.join(SCRATCH, "runtime"), mode=0o700, exist_ok=True)
    # The memory image and its CSV serve jobs 1, 2, 4 and 7.
    image = csv = None
    if not ONLY or set(ONLY) & {"1", "2", "4", "7"}:
        image, csv = make_inputs()
    steps = [
        ("1 conversion", lambda: job_convert(image)),
        ("2 CSV chart against pandas", lambda: job_plot(csv)),
        ("3 replot", job_replot),
        ("4 download", lambda: job_download(image)),
        (f"5 monitoring for {MONITOR_SECONDS:.0f} s", job_monitor),
        (f"5b monitoring stress, {STRESS_FRAMES} frames", job_stress),
        (f"5c a night live, {NIGHT_HOURS:g} h", job_night),
        (f"6 idle CPU for {IDLE_SECONDS:.0f} s", job_idle),
        ("7 start-up and memory", lambda: job_start(csv)),
        ("8 many sequences", job_sequences),
        ("9 a year of nights", job_nights),
        (f"10 import {ARCHIVE_NIGHTS} nights into the archive", job_archive),
        ("10d bytes a reading in the archive", job_archive_bytes),
        ("10e a network's year in the archive", job_archive_network),
        ("11 a year of nights from the archive", job_archive_nights),
        (f"12 {NETWORK_STATIONS} stations for {NETWORK_SECONDS:g} s through a broker", job_network),
        (f"13 a {BACKLOG_HOURS:g} h backlog through a broker", job_backlog),
        (f"14 the trend of {SEASON_YEARS} years from the archive", job_archive_trend),
        ("20 statistics of a year of nights", job_season_stats),
        ("21 heat map of a year of nights", job_season_nights),
        (f"22 {SEASON_YEARS} years of nights", job_season_years),
    ]
    for title, step in steps:
        if ONLY and title.split()[0] not in ONLY:
            continue
        progress(title)
        step()
    met = sum(1 for ok, _ in results if ok)
    print(f"{met} of {len(results)} goals met", flush=True)
    log(f"{met} of {len(results)} goals met")


if __name__ == "__main__":
    main()

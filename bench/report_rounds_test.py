#!/usr/bin/env python3
"""bench/report on runs in rounds, from small hand-made CSV files: --median
must keep each measurement's median over the runs in the benchmark's own CSV
format, and --compare must pair the i-th x86-64 run with the i-th Windows run
for the ratios round by round and take the ratio of the medians; the scaling table must set the controls
beside tolvarin's speed-up.

    report_rounds_test.py WORK_DIR
"""
import csv
import math
import os
import shutil
import subprocess
import sys

work = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
report = os.path.join(here, "report")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
HEADER = "platform,variant,input,kind,bytes,op,contender,threads,output_bytes,seconds,mb_per_s,x_memcpy"
NATIVE, WINDOWS = "x86-64 linux", "i686 windows"
BYTES = 1000000
failures = []


def write_run(name, platform, speeds, output=500):
    """One run: speeds maps (input, op, contender) to MB/s; the rows go out in
    the order given, as the benchmark writes them."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(HEADER + "\n")
        for (inp, op, c), mbps in speeds.items():
            memcpy = speeds[(inp, op, "memcpy")]
            f.write(f"{platform},avx2,{inp},file,{BYTES},{op},{c},1,{0 if c == 'memcpy' else output},"
                    f"{BYTES / (mbps * 1e6):.9g},{mbps:.6g},{mbps / memcpy:.6g}\n")
    return path


def run(*args, ok=True):
    p = subprocess.run([sys.executable, report, *args], capture_output=True, text=True)
    if (p.returncode == 0) != ok:
        failures.append(f"report {' '.join(os.path.basename(a) for a in args)}: exit {p.returncode} {p.stderr}")
    return p.stdout


# --median: the middle of an odd count, the mean of the middle two of an even
# count, each column on its own (the ratio to memcpy is each run's own), the
# runs' rows in any order, the header and number formats as written.
op = "huffman-pack"
cases = [  # (runs of (memcpy, tolvarin) MB/s, expected medians of mb_per_s and of x_memcpy for tolvarin)
    ([(20000, 1234.56), (10000, 900), (30000, 1500.25)], 1234.56, 1234.56 / 20000),
    ([(20000, 1000), (10000, 1300)], 1150, (0.05 + 0.13) / 2),
]
for n, (runs, want_mbps, want_x) in enumerate(cases):
    paths = []
    for i, (mem, tol) in enumerate(runs):
        speeds = {("a.txt", op, "memcpy"): mem, ("a.txt", op, "tolvarin (host)"): tol}
        if i % 2 == 1:
            speeds = dict(reversed(list(speeds.items())))
        paths.append(write_run(f"median-{n}-{i}.csv", NATIVE, speeds))
    out = os.path.join(work, f"median-{n}.csv")
    run("--median", out, *paths)
    lines = open(out).read().splitlines()
    if not lines or lines[0] != HEADER:
        failures.append(f"median case {n}: header {lines[:1]}")
        continue
    rows = {r["contender"]: r for r in csv.DictReader(lines)}
    got = rows.get("tolvarin (host)")
    if got is None or len(rows) != 2:
        failures.append(f"median case {n}: rows for {sorted(rows)}")
        continue
    if (got["mb_per_s"] != format(want_mbps, ".6g") or got["x_memcpy"] != format(want_x, ".6g")
            or got["output_bytes"] != "500"):
        failures.append(f"median case {n}: got {got}, want {want_mbps} MB/s, {want_x} x memcpy")
    secs = sorted(BYTES / (t * 1e6) for _, t in runs)
    want_s = secs[len(secs) // 2] if len(secs) % 2 else (secs[0] + secs[1]) / 2
    if not math.isclose(float(got["seconds"]), want_s, rel_tol=1e-6):
        failures.append(f"median case {n}: seconds {got['seconds']}, want {want_s}")

# Outputs of different sizes in different runs are a fault of the benchmark, not a measurement.
a = write_run("size-0.csv", NATIVE, {("a.txt", op, "memcpy"): 1, ("a.txt", op, "tolvarin (host)"): 1}, output=500)
b = write_run("size-1.csv", NATIVE, {("a.txt", op, "memcpy"): 1, ("a.txt", op, "tolvarin (host)"): 1}, output=501)
run("--median", os.path.join(work, "size.csv"), a, b, ok=False)

# --compare on three rounds of two files: round i is native run i against
# Windows run i; the medians' ratio is that of each side's medians.
files = ("a.txt", "b.bin")
zlib = "zlib huffman-only"
native_runs = [{"a.txt": 100, "b.bin": 400}, {"a.txt": 50, "b.bin": 200}, {"a.txt": 110, "b.bin": 300}]
windows_runs = [{"a.txt": 90, "b.bin": 360}, {"a.txt": 80, "b.bin": 100}, {"a.txt": 100, "b.bin": 330}]
pairs = []
for i, (nat, win) in enumerate(zip(native_runs, windows_runs)):
    for platform, zs, name in ((NATIVE, nat, "x"), (WINDOWS, win, "w")):
        speeds = {}
        for f in files:
            speeds[(f, op, "memcpy")] = 20000
            speeds[(f, op, "tolvarin (host)")] = 10 * zs[f]
            speeds[(f, op, zlib)] = zs[f]
        pairs.append(write_run(f"{name}-{i}.csv", platform, speeds))
text = run("--compare", *pairs)
geo = lambda xs: math.exp(sum(map(math.log, xs)) / len(xs))
med = lambda runs, f: sorted(r[f] for r in runs)[1]
want = [geo([w[f] / n[f] for f in files]) for n, w in zip(native_runs, windows_runs)]
want_medians = geo([med(windows_runs, f) / med(native_runs, f) for f in files])
fmt3 = lambda x: f"{x:.3g}"
row = next((line for line in text.splitlines() if line.startswith(f"| {op} | control: {zlib} |")), None)
if row is None:
    failures.append(f"--compare: no control row for {op}:\n{text}")
else:
    cells = [c.strip() for c in row.strip("|").split("|")][2:]
    if cells != [fmt3(want_medians)] + [fmt3(x) for x in want]:
        failures.append(f"--compare control row {cells}, want {fmt3(want_medians)} then {[fmt3(x) for x in want]}")
table_row = f"| {op} | {zlib} | {fmt3(geo([med(windows_runs, f) for f in files]))} | "
if table_row not in text:
    failures.append(f"--compare: no row starting {table_row!r} (the medians of each side)")

# Runs that do not pair up are refused.
run("--compare", *pairs[:-1], ok=False)

# The scaling table: tolvarin's speed-up per thread with the controls of the
# same thread count beside it; a run without controls keeps the plain table.
def write_scaling(name, speedups, sizes=(262144,)):
    """speedups maps (op, contender) to the speed-up on 1, 2, 4 threads; the
    i-th string size gets i + 1 times the MB/s."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(HEADER + "\n")
        for i, size in enumerate(sizes):
            for (sop, c), ups in speedups.items():
                for t, up in zip((1, 2, 4), ups):
                    f.write(f"{NATIVE},avx2,strings of up to {size} bytes,scaling,{BYTES},{sop},{c},{t},0,"
                            f"{1 / (up * 100 * (i + 1)):.9g},{up * 100 * (i + 1):.6g},{up:.6g}\n")
    return path


rle = "rle-compress"
scaled = {(op, "tolvarin C++"): (1, 1.8, 3.2), (op, "memcpy"): (1, 1.9, 3.6), (op, zlib): (1, 2, 3.4),
          (rle, "memcpy"): (1, 2, 4), (rle, "tolvarin C++"): (1, 2, 3), (rle, "zlib rle"): (1, 1.5, 2)}
text = run(write_scaling("scaling.csv", scaled))
want_rows = [f"| {op} | 4 | 320 | 3.2 | 0.8 | {zlib} | 0.85 | 0.9 |",
             f"| {op} | 2 | 180 | 1.8 | 0.9 | {zlib} | 1 | 0.95 |",
             f"| {rle} | 4 | 300 | 3 | 0.75 | zlib rle | 0.5 | 1 |"]
for want_row in want_rows:
    if want_row not in text.splitlines():
        failures.append(f"scaling: no row {want_row!r} in:\n{text}")
if [line.split(" | ")[1] for line in text.splitlines() if line.startswith(f"| {op} | ")] != ["1", "2", "4"]:
    failures.append(f"scaling: {op} wants one row per thread count, the controls beside tolvarin's:\n{text}")
# A table for each string size, the largest first.
text = run(write_scaling("scaling-sizes.csv", scaled, sizes=(4096, 262144)))
big, small = text.find("strings of up to 256 KiB"), text.find("strings of up to 4 KiB")
row = f"| {op} | 4 | %s | 3.2 | 0.8 | {zlib} | 0.85 | 0.9 |"
if (not 0 <= big < small or row % 640 not in text[big:small].splitlines()
        or row % 320 not in text[small:].splitlines()):
    failures.append(f"scaling by string size:\n{text}")
text = run(write_scaling("scaling-alone.csv", {(op, "tolvarin C++"): (1, 1.8, 3.2)}))
if f"| {op} | 4 | 320 | 3.2 | 0.8 |" not in text.splitlines() or "anchor" in text:
    failures.append(f"scaling without controls:\n{text}")

for f in failures:
    print("FAILED:", f)
print("report: medians and rounds right" if not failures else f"{len(failures)} checks failed")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Runs tolvarin_bench briefly on a one-file corpus and a short curve, then
bench/report on its CSV: the tables must name every operation with tolvarin's
rows, and both charts must be well-formed SVG with their marks.

    report_test.py TOLVARIN_BENCH WORK_DIR
"""
import os
import shutil
import subprocess
import sys
import xml.dom.minidom

bench, work = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
shutil.rmtree(work, ignore_errors=True)
corpus = os.path.join(work, "corpus")
os.makedirs(corpus)
# Any real text serves as the corpus's text file.
shutil.copy(os.path.join(here, "..", "README.md"), os.path.join(corpus, "words.txt"))
quick = ["--rounds", "1", "--sample-time", "0"]
runs = os.path.join(work, "files.csv"), os.path.join(work, "curve.csv")
subprocess.run([bench, "--corpus", corpus, "--data", "words.txt", "--csv", runs[0]] + quick,
               check=True, stdout=subprocess.DEVNULL)
subprocess.run([bench, "--curve", "1024", "--data", "text", "--csv", runs[1]] + quick,
               check=True, stdout=subprocess.DEVNULL)
md, chart, curve = (os.path.join(work, n) for n in ("tables.md", "chart.svg", "curve.svg"))
subprocess.run([sys.executable, os.path.join(here, "report"), *runs, "--markdown", md, "--chart", chart,
                "--curve-chart", curve], check=True)

text = open(md).read()
failures = []
for op in ("rle-compress", "rle-decompress", "huffman-pack", "huffman-unpack"):
    if f"\n**{op}**\n" not in text:
        failures.append(f"no table for {op}")
for row in ("| **tolvarin (host)** | ", "| **tolvarin C++** | ", "| literal | ", "| memcpy | "):
    if row not in text:
        failures.append(f"no row starting {row!r}")
if "| text | rle-compress | tolvarin (host) |" not in text:
    failures.append("no cost-per-byte row")
for path, mark in ((chart, "rect"), (curve, "polyline")):
    doc = xml.dom.minidom.parse(path)
    if doc.documentElement.tagName != "svg" or not doc.getElementsByTagName(mark):
        failures.append(f"{path}: not an SVG with {mark} elements")
for f in failures:
    print("FAILED:", f)
print("report: tables and charts made" if not failures else f"{len(failures)} checks failed")
sys.exit(1 if failures else 0)

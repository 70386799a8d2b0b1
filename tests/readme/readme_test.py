#!/usr/bin/env python3
"""Runs the examples of README.md as written, in a fresh folder laid out like
the repository's root (tolvarin/ and examples/ from the sources, the build
under test as build/release), with the tool on the PATH.

What runs, in the README's order, all in that one folder:
  ```sh      A block of "$ command" lines is a transcript: each command runs,
             must exit 0, or N when its line ends in "# exit status N", and
             prints exactly the lines below it, if any are shown (standard
             output and standard error together). The first command that
             fails stops the test, so a later one never runs on its wreck.
  ```c       A program whose first line is a comment naming its file
  ```cpp     ("/* host.c: ... */", "// example.cpp: ..."): it is written to
  ```pascal  that file, compiled warning-free (C as C89, the Windows ones with
             both mingw-w64 compilers, compile only) and run; it must exit 0. A
             Pascal unit ("{ name.pas: ... }" and "unit") is written and
             compiled; Pascal is skipped when fpc is absent.
A block right below a line "<!-- not run: REASON -->" is left out; the test
names what it left out and why. An sh block must be one or the other: the
commands of a block written as a plain script (installs, whole builds) are
not run blind. Other languages are not run.
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys

FENCE = re.compile(r"^```(\w*)\s*$")
SKIP = re.compile(r"^<!-- not run: (.+) -->$")
FILE_NAME = re.compile(r"^(?:/\*|//|\{)\s*([\w.-]+\.(?:c|cpp|pas)):")
STATUS = re.compile(r"#\s*exit status (\d+)\s*$")


class Failure(Exception):
    pass


def blocks(readme):
    """Yields (line number, language, lines, skip reason) of each fenced block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    i = 0
    last_text = ""
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip():
                last_text = lines[i].strip()
            i += 1
            continue
        start = i + 1
        j = start
        while j < len(lines) and lines[j].strip() != "```":
            j += 1
        if j == len(lines):
            raise Failure(f"README.md:{i + 1}: the block is never closed")
        skip = SKIP.match(last_text)
        yield start, m.group(1), lines[start:j], skip.group(1) if skip else None
        last_text = ""
        i = j + 1


def run(command, cwd, env, shell=True):
    return subprocess.run(command, cwd=cwd, env=env, shell=shell, executable="/bin/bash" if shell else None,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                          timeout=300)


def transcript(where, lines, work, env):
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise Failure(f"{where}: output before the first command: {line}")
    for command, expected in steps:
        m = STATUS.search(command)
        want_status = int(m.group(1)) if m else 0
        result = run("set -o pipefail\n" + command, work, env)
        got = result.stdout.rstrip("\n").split("\n") if result.stdout else []
        if result.returncode != want_status:
            raise Failure(f"{where}: `{command}` exited with {result.returncode}, not {want_status}:\n"
                          + result.stdout)
        if expected and got != expected:
            raise Failure(f"{where}: `{command}` printed\n" + "\n".join(got) + "\n--- the README shows\n"
                          + "\n".join(expected))
        print(f"ok   $ {command}")


def checked(where, what, command, work, env):
    result = run(command, work, env, shell=False)
    if result.returncode != 0:
        raise Failure(f"{where}: {what} failed ({result.returncode}): {' '.join(command)}\n" + result.stdout)
    return result.stdout


def program(where, language, lines, work, env, args):
    m = FILE_NAME.match(lines[0]) if lines else None
    if not m:
        raise Failure(f"{where}: a {language} example begins with a comment naming its file, "
                      "e.g. /* host.c: what it shows */")
    name = m.group(1)
    text = "\n".join(lines) + "\n"
    with open(os.path.join(work, name), "w", encoding="utf-8") as f:
        f.write(text)
    includes = ["-I" + os.path.join(work, "tolvarin", "include"), "-I" + args.generated_include]
    warnings = ["-Wall", "-Wextra", "-Werror"]
    exe = os.path.join(work, os.path.splitext(name)[0] + "-example")
    if language == "c" and "<windows.h>" in text:
        # For 32-bit and for 64-bit Windows: the same source serves both.
        for mingw_cc in args.mingw_cc.split(","):
            if not shutil.which(mingw_cc):
                print(f"skip {name}: {mingw_cc} is not installed")
                continue
            checked(where, "compiling", [mingw_cc, "-std=c99", "-pedantic-errors", *warnings, *includes, "-c",
                                         name, "-o", exe + ".o"], work, env)
            print(f"ok   {name} compiles with {mingw_cc}")
        return
    if language == "c":
        checked(where, "compiling", [args.cc, "-std=c89", "-pedantic-errors", *warnings, *args.flags, *includes,
                                     name, "-L" + args.library_dir, "-ltolvarin", "-o", exe], work, env)
    elif language == "cpp":
        checked(where, "compiling", [args.cxx, "-std=c++20", "-pedantic-errors", *warnings, *args.flags,
                                     *includes, name, "-L" + args.library_dir, "-ltolvarin_cpp", "-ltolvarin",
                                     "-o", exe], work, env)
    else:
        if not shutil.which("fpc"):
            print(f"skip {name}: fpc is not installed")
            return
        out = os.path.join(work, "pascal")
        os.makedirs(out, exist_ok=True)
        flags = ["-vw", "-Sew", "-FU" + out, "-Fl" + args.library_dir]
        is_unit = any(re.match(r"^\s*unit\s", line, re.I) for line in lines)
        checked(where, "compiling", ["fpc", *flags, name] + ([] if is_unit else ["-o" + exe]), work, env)
        if is_unit:
            print(f"ok   {name} compiles")
            return
    run_env = dict(env, LD_LIBRARY_PATH=args.library_dir)
    if language == "pascal" and any(f.startswith("-fsanitize=") and "address" in f for f in args.flags):
        # A program that fpc links does not bring the sanitizer's runtime,
        # which the instrumented library needs loaded first.
        runtime = subprocess.run([args.cc, "-print-file-name=libasan.so"], stdout=subprocess.PIPE, text=True)
        run_env["LD_PRELOAD"] = runtime.stdout.strip()
    output = checked(where, "running", [exe], work, run_env)
    print(f"ok   {name} compiles and runs: {output.strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--tool-dir", required=True)
    parser.add_argument("--library-dir", required=True)
    parser.add_argument("--generated-include", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--mingw-cc", default="i686-w64-mingw32-gcc,x86_64-w64-mingw32-gcc",
                        help="the Windows C compilers, comma-separated")
    parser.add_argument("--flags", default="", help="compile and link flags for every compiler, space-separated")
    args = parser.parse_args()
    args.flags = args.flags.split()

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "build"))
    os.makedirs(os.path.join(work, ".bin"))
    for name in ("tolvarin", "examples"):
        os.symlink(os.path.join(args.source, name), os.path.join(work, name))
    os.symlink(os.path.abspath(args.build), os.path.join(work, "build", "release"))
    # cc and c++ in the examples' commands are the build's compilers with its
    # flags (sanitizers in the debug build), so what they link matches.
    for name, compiler in (("cc", args.cc), ("c++", args.cxx)):
        wrapper = os.path.join(work, ".bin", name)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (compiler, " ".join(args.flags)))
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([os.path.join(work, ".bin"), os.path.abspath(args.tool_dir), env["PATH"]])
    env["LC_ALL"] = "C"

    skipped = []
    try:
        for start, language, lines, skip in blocks(args.readme):
            where = f"README.md:{start}"
            if skip:
                skipped.append(f"{where} ({language or 'text'}): {skip}")
                continue
            if language == "sh":
                if not any(line.startswith("$ ") for line in lines):
                    raise Failure(f"{where}: an sh block is a transcript of \"$ command\" lines (with the output "
                                  "they print below them), or it follows a line "
                                  "\"<!-- not run: REASON -->\"")
                transcript(where, lines, work, env)
            elif language in ("c", "cpp", "pascal"):
                program(where, language, lines, work, env, args)
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    for s in skipped:
        print(f"not run: {s}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Runs the README's out-of-tree C++ sample as a user would, against this
checkout: the shell lines from the one that sets HULLBAY_SRC to the cmake
line. The checkout's path is set in that one line; the test gives it this
tree's path and a directory of its own for /tmp/myprog, configures, and has
ninja only say what it would run for `myprog` (a real build of the library
takes minutes): the program's link must be among it.

Usage: build_sample.py --root SOURCE_TREE
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

ASSIGN = "    HULLBAY_SRC="
LAST = "    cmake -S "


def sample(readme):
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith(ASSIGN)]
    if len(starts) != 1:
        sys.exit("build_sample: README.md sets HULLBAY_SRC on %d lines, not one" % len(starts))
    start = starts[0]
    for end in range(start, len(lines)):
        if lines[end].startswith(LAST):
            return [line[4:] for line in lines[start:end + 1]]
    sys.exit("build_sample: no line begins with %r after the one that sets HULLBAY_SRC" % LAST)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", required=True)
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    block = sample(os.path.join(root, "README.md"))
    checkout = block[0][len("HULLBAY_SRC="):]
    rest = "\n".join(block[1:])
    if checkout in rest:
        sys.exit("build_sample: the checkout's path %s is written again below its variable:\n%s" % (checkout, rest))
    ninja = shutil.which("ninja")
    with tempfile.TemporaryDirectory(prefix="readme-sample-") as tmp:
        prog = os.path.join(tmp, "myprog")
        script = "set -e\nHULLBAY_SRC=%s\n%s\n" % (shlex.quote(root), rest.replace("/tmp/myprog", prog))
        # ninja, for the sample's build of myprog, only prints the commands;
        # cmake's own uses of it run as they are.
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        with open(os.path.join(bindir, "ninja"), "w") as f:
            f.write('#!/bin/sh\nif [ "$#" -eq 3 ] && [ "$1" = -C ] && [ "$3" = myprog ]; then exec %s -n "$@"; fi\n'
                    'exec %s "$@"\n' % (ninja, ninja))
        os.chmod(os.path.join(bindir, "ninja"), 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        r = subprocess.run(["/bin/bash", "-c", script], env=env, capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            sys.exit("build_sample: the sample failed (%d):\n%s\n%s\n%s" % (r.returncode, script, r.stdout,
                                                                              r.stderr[-4000:]))
        if "Linking CXX executable myprog" not in r.stdout:
            sys.exit("build_sample: ninja would not link myprog:\n%s" % r.stdout[-4000:])
        with open(os.path.join(prog, "main.cc"), encoding="utf-8") as f, \
                open(os.path.join(root, "examples", "run_echo.cc"), encoding="utf-8") as want:
            if f.read() != want.read():
                sys.exit("build_sample: main.cc is not examples/run_echo.cc")
    print("build_sample: the out-of-tree sample configures and would link myprog")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Compiler launcher that records each step's CPU time.

Used as the build's compiler launcher (buildcost.py configures it in place
of ccache): runs the command line it is given, then appends one line
"<user s> <sys s> <wall s> <output>" to $HULLBAY_RUSAGE_LOG. The figures
are the step's own (the children it waited for), not this wrapper's.
"""
import os
import resource
import subprocess
import sys
import time


def output_of(argv):
    for i, a in enumerate(argv):
        if a == "-o" and i + 1 < len(argv):
            return argv[i + 1]
    return argv[-1] if argv else "?"


def main():
    argv = sys.argv[1:]
    start = time.monotonic()
    rc = subprocess.call(argv)
    wall = time.monotonic() - start
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    log = os.environ.get("HULLBAY_RUSAGE_LOG")
    if log:
        line = "%.3f %.3f %.3f %s\n" % (ru.ru_utime, ru.ru_stime, wall, output_of(argv))
        fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)
    sys.exit(rc)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Symbolises sanitizer reports written with symbolize=0, in place.

    python3 scripts/sanitize/symbolize.py FILE...

The programs of a sanitized run write their reports at once, with frames as
module and offset ("#3 0x55d1c2a3b4c5  (/path/hullbay+0x1a2b4c5)"), so that
a report is complete even when its process is killed right after it. This
script adds function, file and line to each such frame, with
llvm-symbolizer when it is installed and addr2line otherwise; a frame of
code inlined into another becomes one frame of its own, as the sanitizers
print it. A frame whose module is gone or has no symbols is left as it was.
"""
import os
import re
import shutil
import subprocess
import sys

FRAME = re.compile(r"^(\s*)#(\d+) (0x[0-9a-fA-F]+)\s+\((.+?)\+(0x[0-9a-fA-F]+)\)(.*)$")


def symbolize_llvm(tool, module, offsets):
    """{offset: [(function, location), ...]} from llvm-symbolizer."""
    text = "".join(f"{o}\n" for o in offsets)
    r = subprocess.run([tool, "--obj=" + module, "--inlining", "--demangle", "--functions=linkage"],
                       input=text, capture_output=True, text=True, timeout=600)
    blocks = r.stdout.split("\n\n")
    out = {}
    for off, block in zip(offsets, blocks):
        lines = [l for l in block.split("\n") if l]
        out[off] = [(lines[i], lines[i + 1] if i + 1 < len(lines) else "??:0")
                    for i in range(0, len(lines) - 1, 2)]
    return out


def symbolize_addr2line(tool, module, offsets):
    """{offset: [(function, location), ...]} from addr2line."""
    out = {}
    for off in offsets:
        r = subprocess.run([tool, "-f", "-C", "-i", "-e", module, off], capture_output=True, text=True,
                           timeout=60)
        lines = [l for l in r.stdout.split("\n") if l]
        out[off] = [(lines[i], lines[i + 1]) for i in range(0, len(lines) - 1, 2)]
    return out


def useful(pairs):
    return [(f, loc) for f, loc in pairs if f != "??" or not loc.startswith("??")]


def main(paths):
    llvm = shutil.which("llvm-symbolizer")
    a2l = shutil.which("addr2line")
    if not llvm and not a2l:
        print("symbolize.py: neither llvm-symbolizer nor addr2line found; reports stay unsymbolised",
              file=sys.stderr)
        return 0
    texts = {}
    wanted = {}  # module -> offsets
    for p in paths:
        try:
            with open(p, errors="replace") as f:
                texts[p] = f.read().split("\n")
        except OSError as e:
            print(f"symbolize.py: {p}: {e}", file=sys.stderr)
            continue
        for line in texts[p]:
            m = FRAME.match(line)
            if m and os.path.isfile(m.group(4)):
                wanted.setdefault(m.group(4), set()).add(m.group(5))
    found = {}
    for module, offsets in wanted.items():
        offsets = sorted(offsets)
        try:
            found[module] = (symbolize_llvm(llvm, module, offsets) if llvm
                             else symbolize_addr2line(a2l, module, offsets))
        except (OSError, subprocess.SubprocessError) as e:
            print(f"symbolize.py: {module}: {e}", file=sys.stderr)
    for p, lines in texts.items():
        out = []
        n = 0
        for line in lines:
            m = FRAME.match(line)
            if not m:
                out.append(line)
                continue
            indent, num, pc, module, off, rest = m.groups()
            if num == "0":
                n = 0  # a new stack
            pairs = useful(found.get(module, {}).get(off, []))
            if not pairs:
                out.append(f"{indent}#{n} {pc} ({module}+{off}){rest}")
                n += 1
                continue
            for fn, loc in pairs:
                out.append(f"{indent}#{n} {pc} in {fn} {loc} ({module}+{off}){rest}")
                n += 1
        with open(p, "w") as f:
            f.write("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

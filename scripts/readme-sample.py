#!/usr/bin/env python3
"""Keeps the code samples of README.md equal to the files they quote.

A sample in the README sits between two markers:

    <!-- sample examples/run_echo.cc "  auto img =" "  }" -->
    ```cpp
    ...the file's lines...
    ```
    <!-- end sample -->

It quotes the file from the first line that begins with the first quoted
text to the first line after it that begins with the second, both
included. Without the second text the sample ends at the first lone "}"
(the end of a top-level function).

    python3 scripts/readme-sample.py          # check: status 1 and a diff when they differ
    python3 scripts/readme-sample.py --update # rewrite the samples from the files
"""
import argparse
import difflib
import os
import re
import sys

MARK_RE = re.compile(r'^<!-- sample (\S+) "([^"\n]*)"(?: "([^"\n]*)")? -->\n```\w*\n(.*?)```\n<!-- end sample -->$',
                     re.M | re.S)


def excerpt(root, path, start, end):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    for i, line in enumerate(lines):
        if line.startswith(start):
            for j in range(i + 1, len(lines)):
                if (lines[j].startswith(end) if end else lines[j].rstrip("\n") == "}"):
                    return "".join(lines[i:j + 1])
            raise SystemExit(f"readme-sample: {path}: no line begins with {end or '}'!r} after {start!r}")
    raise SystemExit(f"readme-sample: {path}: no line begins with {start!r}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.join(here, ".."), help="the source tree (default: this script's)")
    ap.add_argument("--update", action="store_true", help="rewrite the README's samples from the files")
    a = ap.parse_args()
    readme = os.path.join(a.root, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    samples = list(MARK_RE.finditer(text))
    if not samples:
        sys.exit("readme-sample: README.md has no sample markers")
    differ = False

    def replace(m):
        nonlocal differ
        want = excerpt(a.root, m.group(1), m.group(2), m.group(3))
        have = m.group(4)
        if have != want:
            differ = True
            if not a.update:
                sys.stdout.writelines(difflib.unified_diff(
                    have.splitlines(keepends=True), want.splitlines(keepends=True), "README.md", m.group(1)))
        head = m.group(0)[:m.start(4) - m.start(0)]
        return head + want + m.group(0)[m.end(4) - m.start(0):]

    new = MARK_RE.sub(replace, text)
    if a.update:
        if new != text:
            with open(readme, "w", encoding="utf-8") as f:
                f.write(new)
        print(f"readme-sample: {len(samples)} sample(s) {'updated' if differ else 'already current'}")
        return
    if differ:
        sys.exit("readme-sample: README.md differs from the files it quotes; "
                 "run python3 scripts/readme-sample.py --update")
    print(f"readme-sample: {len(samples)} sample(s) match")


if __name__ == "__main__":
    main()

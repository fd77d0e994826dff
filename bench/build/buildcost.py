#!/usr/bin/env python3
"""Where a build's time goes.

  buildcost.py log BUILD_DIR [--top N]
      The costliest steps of the last build in BUILD_DIR, and the cost by
      directory and by kind (library, test, benchmark, generated, link,
      other). Costs are the CPU time (user + sys) each step recorded through
      rusage_launcher.py when the build ran with it (see "cold"), otherwise
      the wall time from .ninja_log.

  buildcost.py headers BUILD_DIR SOURCE [--top N]
      For one source file of BUILD_DIR: the time of its full compile, of
      parsing alone (-fsyntax-only) and of preprocessing; the included
      headers (g++ -H) grouped by library with the preprocessed lines each
      brings; and for each header the file includes itself, the time to
      parse that header alone with the file's flags.

  buildcost.py cold SOURCE_DIR BUILD_DIR [-j N] [--cpus LIST] [--plain] [-- CMAKE_ARGS]
      A cold build of SOURCE_DIR into a new BUILD_DIR with no compiler cache
      (CCACHE_DISABLE=1, ccache replaced by rusage_launcher.py). Prints and
      writes BUILD_DIR/buildcost.json: the compiler CPU time (user + sys of
      every compile step), the CPU time of the whole build (every process
      ninja ran) and the wall time. --cpus runs it under taskset. --plain
      turns off every cut that has a switch (PLAIN_ARGS: every file
      compiled alone, no precompiled headers, -O2 everywhere, the compiler's
      own heap settings): the same tree built the plain way, a reference
      for what the cuts save on it. What follows "--" goes to cmake.

  buildcost.py compare BASE_BUILD_DIR NEW_BUILD_DIR
      The figures of two cold builds side by side, with ratios.
"""
import argparse
import collections
import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUSAGE_LOG = "buildcost-rusage.log"
# The switches of cmake/BuildSpeed.cmake and CMakeLists.txt that turn the
# cuts off (cold --plain).
PLAIN_ARGS = ["-DHULLBAY_UNITY=OFF", "-DHULLBAY_TEST_UNITY=OFF", "-DHULLBAY_TEST_GROUPS=OFF",
              "-DHULLBAY_PCH=OFF", "-DHULLBAY_LIB_PCH=OFF", "-DHULLBAY_SIZE_OPT=",
              "-DHULLBAY_TEST_CXX_FLAGS=", "-DHULLBAY_COMPILER_HUGEPAGES=OFF",
              "-DHULLBAY_COMPILER_GC=OFF", "-DHULLBAY_USE_LLD=OFF"]


# ---------------------------------------------------------------- log

def read_ninja_log(build):
    """The last record of every step: {output: (start_ms, end_ms, hash)}."""
    path = os.path.join(build, ".ninja_log")
    steps = {}
    with open(path) as f:
        header = f.readline()
        if not header.startswith("# ninja log"):
            sys.exit("%s: not a ninja log" % path)
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 5:
                continue
            start, end, _mtime, out, h = parts[:5]
            steps[out] = (int(start), int(end), h)
    return steps


def read_rusage(build):
    """{output: cpu seconds} from the launcher's log, if any (last wins)."""
    path = os.path.join(build, RUSAGE_LOG)
    cpu = {}
    if not os.path.exists(path):
        return cpu
    with open(path) as f:
        for line in f:
            parts = line.split(" ", 3)
            if len(parts) != 4:
                continue
            out = parts[3].strip()
            if os.path.isabs(out):
                out = os.path.relpath(out, build)
            cpu[out] = float(parts[0]) + float(parts[1])
    return cpu


def compile_db(build):
    path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        entries = json.load(f)
    db = {}
    for e in entries:
        m = re.search(r"-o (\S+)", e.get("command", ""))
        if m:
            db[m.group(1)] = e
    return db


def source_root(build):
    cache = os.path.join(build, "CMakeCache.txt")
    with open(cache) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    return None


def classify(out, entry, src_root, build):
    """(kind, directory) of a step."""
    if out.endswith(".o"):
        src = entry["file"] if entry else out
        absbuild = os.path.realpath(build)
        if entry and os.path.realpath(src).startswith(absbuild + os.sep):
            rel = os.path.relpath(os.path.realpath(src), absbuild)
            m = re.match(r"^(?:(.*)/)?([^/]+)_unity/unity_\d+\.cc$", rel)
            if m:
                # A unity batch made by cmake/BuildSpeed.cmake
                # (<dir>/<target>_unity/unity_N.cc): the kind of the files
                # it includes.
                d, target = m.group(1) or ".", m.group(2)
                if d.startswith("bench/") or d == "bench":
                    return "benchmark", d
                if "test" in target:
                    return "test", d
                return "library", d
            if "/Unity/" in rel and "/CMakeFiles/" in rel:
                # A unity batch of a target (<dir>/CMakeFiles/<target>.dir/Unity/...):
                # the kind of the files it includes.
                d, target = rel.split("/CMakeFiles/", 1)
                target = target.split("/", 1)[0]
                if d.startswith("bench/") or d == "bench":
                    return "benchmark", d
                if "test" in target:
                    return "test", d
                return "library", d
            return "generated", os.path.dirname(rel) or "."
        rel = os.path.relpath(src, src_root) if entry else out
        d = os.path.dirname(rel) or "."
        base = os.path.basename(rel)
        if rel.startswith("bench/"):
            return "benchmark", d
        if (base.endswith("_test.cc") or rel.startswith("tests/") or "testutil" in rel
                or base.endswith("_child.cc") or "/testdata/" in rel):
            return "test", d
        if base.endswith(".pb.cc") or base.endswith("_unity.cc"):
            return "generated", d
        return "library", d
    if out.endswith((".pb.cc", ".pb.h")):
        return "generated", os.path.dirname(out) or "."
    if out.endswith(".gch") or out.endswith(".hxx.cxx.o"):
        return "pch", os.path.dirname(out) or "."
    if out.endswith((".a", ".so")) or "." not in os.path.basename(out):
        return "link", os.path.dirname(out) or "."
    return "other", os.path.dirname(out) or "."


def label(out, entry, src_root):
    if entry and out.endswith(".o"):
        f = entry["file"]
        if src_root and f.startswith(src_root + "/"):
            return os.path.relpath(f, src_root)
        return f
    return out


def cmd_log(args):
    build = args.build
    steps = read_ninja_log(build)
    cpu = read_rusage(build)
    db = compile_db(build)
    root = source_root(build)
    seen = set()
    rows = []
    for out, (start, end, h) in steps.items():
        key = (start, end, h)
        if key in seen:
            continue  # one step with several outputs
        seen.add(key)
        cost = cpu.get(out, (end - start) / 1000.0)
        entry = db.get(out)
        kind, d = classify(out, entry, root, build)
        rows.append((cost, kind, d, label(out, entry, root)))
    unit = "CPU s" if cpu else "wall s"
    total = sum(r[0] for r in rows)
    print("%d steps, %.0f %s in all%s" % (len(rows), total, unit,
          "" if cpu else " (no rusage log: ninja's wall times)"))
    print("\nby kind:")
    kinds = collections.defaultdict(lambda: [0.0, 0])
    for c, k, _d, _l in rows:
        kinds[k][0] += c
        kinds[k][1] += 1
    for k, (c, n) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
        print("  %-10s %8.0f %5.1f%%  %5d steps" % (k, c, 100 * c / total if total else 0, n))
    print("\nby directory (top %d):" % args.top)
    dirs = collections.defaultdict(lambda: [0.0, 0])
    for c, _k, d, _l in rows:
        dirs[d][0] += c
        dirs[d][1] += 1
    for d, (c, n) in sorted(dirs.items(), key=lambda kv: -kv[1][0])[:args.top]:
        print("  %8.1f %5.1f%%  %4d  %s" % (c, 100 * c / total if total else 0, n, d))
    print("\ncostliest steps (top %d):" % args.top)
    for c, k, _d, l in sorted(rows, reverse=True)[:args.top]:
        print("  %8.1f  %-10s %s" % (c, k, l))


# ---------------------------------------------------------------- headers

def strip_output(cmd):
    """The compile command without its -o/-c parts, as an argv."""
    argv = shlex.split(cmd) if isinstance(cmd, str) else list(cmd)
    out = []
    skip = False
    for a in argv:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    return out


def timed(argv, cwd, stdin=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(argv, cwd=cwd, input=stdin, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, p


def family(path):
    p = path
    rules = [
        (r"/(grpcpp|grpc|grpc\+\+)/", "gRPC"),
        (r"/absl/", "abseil"),
        (r"/google/protobuf/", "protobuf"),
        (r"/gmock/", "gmock"),
        (r"/gtest/", "gtest"),
        (r"/nlohmann/", "nlohmann-json"),
        (r"/fmt/", "fmt"),
        (r"/re2/", "re2"),
        (r"/openssl/", "openssl"),
        (r"/curl/", "curl"),
        (r"/toml\+\+/", "toml++"),
        (r"/CLI/", "CLI11"),
        (r"\.pb\.h$", "generated schemas"),
        (r"/c\+\+/\d+/", "C++ standard library"),
        (r"^/usr/include/", "C library / system"),
    ]
    for rx, name in rules:
        if re.search(rx, p):
            return name
    return "hullbay"


def cmd_headers(args):
    build = os.path.abspath(args.build)
    db = compile_db(build)
    want = os.path.abspath(args.source)
    entry = None
    for e in db.values():
        if os.path.abspath(os.path.join(e["directory"], e["file"])) == want or e["file"].endswith("/" + args.source):
            entry = e
            break
    if not entry:
        sys.exit("%s: not in %s/compile_commands.json" % (args.source, build))
    cwd = entry["directory"]
    base = strip_output(entry["command"])
    compiler, flags = base[0], [a for a in base[1:] if a != entry["file"]]
    tmp = tempfile.mkdtemp(prefix="buildcost.")
    try:
        full, p = timed([compiler] + flags + ["-c", entry["file"], "-o", os.path.join(tmp, "x.o")], cwd)
        if p.returncode:
            sys.exit(p.stderr)
        parse, _ = timed([compiler] + flags + ["-fsyntax-only", entry["file"]], cwd)
        pre, p = timed([compiler] + flags + ["-E", entry["file"]], cwd)
        text = p.stdout
        _, ph = timed([compiler] + flags + ["-H", "-fsyntax-only", entry["file"]], cwd)
        print("%s" % entry["file"])
        print("  compile %.2f CPU s: parse %.2f (%.0f%%), code %.2f; preprocess %.2f" % (
            full, parse, 100 * parse / full, full - parse, pre))
        # Preprocessed lines by the header they came from.
        lines_by_file = collections.Counter()
        cur = entry["file"]
        for line in text.split("\n"):
            if line.startswith("# "):
                m = re.match(r'# \d+ "([^"]+)"', line)
                if m:
                    cur = m.group(1)
                continue
            if line.strip():
                lines_by_file[os.path.normpath(os.path.join(cwd, cur))] += 1
        total_lines = sum(lines_by_file.values())
        # -H: one line per include, dots give the depth.
        includes = []
        for line in ph.stderr.split("\n"):
            m = re.match(r"^(\.+) (.*)$", line)
            if m:
                includes.append((len(m.group(1)), os.path.normpath(os.path.join(cwd, m.group(2)))))
        uniq = {p for _, p in includes}
        print("  %d include lines, %d distinct headers, %d preprocessed non-blank lines (%d of them the file's own)" % (
            len(includes), len(uniq), total_lines, lines_by_file.get(os.path.normpath(os.path.join(cwd, entry["file"])), 0)))
        fams = collections.Counter()
        famn = collections.Counter()
        for path, n in lines_by_file.items():
            fams[family(path)] += n
        for path in uniq:
            famn[family(path)] += 1
        print("\n  preprocessed lines by library:")
        for fam, n in fams.most_common():
            print("    %8d %5.1f%%  %4d headers  %s" % (n, 100 * n / total_lines, famn[fam], fam))
        # Each direct include, parsed alone with the same flags.
        direct = []
        for i, (depth, path) in enumerate(includes):
            if depth != 1:
                continue
            below = set()
            for d2, p2 in includes[i + 1:]:
                if d2 <= 1:
                    break
                below.add(p2)
            direct.append((path, len(below)))
        print("\n  the file's own includes, each parsed alone (CPU s, headers below it):")
        rows = []
        for path, n in direct:
            src = os.path.join(tmp, "one.cc")
            with open(src, "w") as f:
                f.write('#include "%s"\n' % path)
            t, _ = timed([compiler] + flags + ["-fsyntax-only", src], cwd)
            rows.append((t, n, path))
        for t, n, path in sorted(rows, reverse=True)[:args.top]:
            print("    %6.2f  %4d  %s" % (t, n, os.path.relpath(path, cwd) if path.startswith(build) else path))
        print("\n  largest single headers by preprocessed lines:")
        for path, n in lines_by_file.most_common(args.top):
            print("    %8d  %s" % (n, path))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------- cold

def cmd_cold(args):
    src = os.path.abspath(args.source)
    build = os.path.abspath(args.build)
    if os.path.exists(build):
        sys.exit("%s exists: a cold build needs a new directory" % build)
    os.makedirs(build)
    launcher = os.path.join(HERE, "rusage_launcher.py")
    env = dict(os.environ)
    env["CCACHE_DISABLE"] = "1"
    env["HULLBAY_RUSAGE_LOG"] = os.path.join(build, RUSAGE_LOG)
    prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    # CCACHE_PROGRAM is the cache variable the tree's find_program(ccache)
    # fills: set beforehand, it makes every compile go through the launcher.
    cfg = ["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DCCACHE_PROGRAM=" + launcher] + (PLAIN_ARGS if args.plain else []) + args.cmake_args
    subprocess.run(cfg, env=env, check=True, stdout=subprocess.DEVNULL)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    rc = subprocess.call(prefix + ["ninja", "-C", build, "-j", str(args.jobs)], env=env,
                         stdout=subprocess.DEVNULL if args.quiet else None)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if rc:
        sys.exit("ninja failed (%d)" % rc)
    cpu_all = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    compile_cpu = sum(read_rusage(build).values())
    res = {"source": src, "jobs": args.jobs, "cpus": args.cpus, "plain": args.plain, "wall_s": round(wall, 1),
           "compile_cpu_s": round(compile_cpu, 1), "build_cpu_s": round(cpu_all, 1),
           "steps": len(read_ninja_log(build)),
           "commit": subprocess.run(["git", "-C", src, "rev-parse", "--short", "HEAD"],
                                    capture_output=True, text=True).stdout.strip()}
    with open(os.path.join(build, "buildcost.json"), "w") as f:
        json.dump(res, f, indent=1)
    print(json.dumps(res, indent=1))


def cmd_compare(args):
    a = json.load(open(os.path.join(args.base, "buildcost.json")))
    b = json.load(open(os.path.join(args.new, "buildcost.json")))
    def name(r, default):
        return (r["commit"] or default) + (" plain" if r.get("plain") else "")
    print("%-26s %14s %14s %7s" % ("", name(a, "base"), name(b, "new"), "ratio"))
    for key, label in [("compile_cpu_s", "compiler CPU (user+sys) s"), ("build_cpu_s", "whole build CPU s"),
                      ("wall_s", "wall s"), ("steps", "steps")]:
        print("%-26s %14.1f %14.1f %6.2fx" % (label, a[key], b[key], b[key] / a[key] if a[key] else 0))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("log")
    p.add_argument("build")
    p.add_argument("--top", type=int, default=25)
    p.set_defaults(fn=cmd_log)
    p = sub.add_parser("headers")
    p.add_argument("build")
    p.add_argument("source")
    p.add_argument("--top", type=int, default=15)
    p.set_defaults(fn=cmd_headers)
    p = sub.add_parser("cold")
    p.add_argument("source")
    p.add_argument("build")
    p.add_argument("-j", "--jobs", type=int, default=4)
    p.add_argument("--cpus")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--plain", action="store_true")
    p.set_defaults(fn=cmd_cold)
    p = sub.add_parser("compare")
    p.add_argument("base")
    p.add_argument("new")
    p.set_defaults(fn=cmd_compare)
    # What follows "--" goes to cmake as it is, wherever the options stand.
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]
    args = ap.parse_args(argv)
    args.cmake_args = extra
    args.fn(args)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Generates Python modules for hullbay's gRPC API from the schemas in api/.

    python3 scripts/python-api.py OUT_DIR [--extra SCHEMA ...]
    PYTHONPATH=OUT_DIR python3 -c 'from services.version.v1 import version_pb2_grpc'

Message modules (*_pb2.py) come from protoc, service stubs (*_pb2_grpc.py)
from grpc_python_plugin (Debian: protobuf-compiler, protobuf-compiler-grpc,
python3-grpcio). Two of the schemas' top-level packages would not import
under their own names, so they are renamed, imports included:
  types        -> hbtypes   (Python's standard module `types` wins)
  grpc.health  -> hbgrpc.health  (grpcio's package `grpc` hides it)
The schema file names inside the descriptors stay as they are, so the
modules interoperate with every other peer of the API. --extra adds a
schema of the checkout that lies outside api/, named relative to the
checkout: the cgroup statistics that task metrics carry in their Any,
cgroups/cgroup1/stats/metrics.proto and cgroups/cgroup2/stats/metrics.proto.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

RENAMES = {"types": "hbtypes", "grpc": "hbgrpc"}
# Only imports of the generated packages change: `import grpc` in the
# stubs is grpcio itself and stays.
IMPORT_RE = re.compile(r"^(\s*)from (types|grpc\.health)(\.| import )", re.M)


def rename_imports(text):
    def sub(m):
        top, _, rest = m.group(2).partition(".")
        name = RENAMES[top] + ("." + rest if rest else "")
        return f"{m.group(1)}from {name}{m.group(3)}"

    return IMPORT_RE.sub(sub, text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out", help="directory to write the modules into (made if missing)")
    ap.add_argument("--api", default=os.path.join(here, "..", "api"), help="the schema directory (default: api/)")
    ap.add_argument("--extra", action="append", default=[], metavar="SCHEMA",
                    help="also a schema outside api/, relative to the checkout (repeatable)")
    ap.add_argument("--protoc", default=shutil.which("protoc") or "/usr/bin/protoc")
    ap.add_argument("--grpc-plugin", default=shutil.which("grpc_python_plugin") or "/usr/bin/grpc_python_plugin")
    a = ap.parse_args()
    # protoc runs in the schema directory: a relative OUT means the caller's.
    a.out = os.path.abspath(a.out)

    api = os.path.abspath(a.api)
    protos = sorted(
        os.path.relpath(os.path.join(d, f), api)
        for d, _, files in os.walk(api)
        for f in files
        if f.endswith(".proto")
    )
    if not protos:
        sys.exit(f"python-api: no .proto files under {api}")
    root = os.path.abspath(os.path.join(here, ".."))
    for x in a.extra:
        # Named as the daemon's build names it, so that imports between the
        # schemas resolve; never a path out of the checkout.
        rel = os.path.normpath(x)
        if os.path.isabs(x) or rel.startswith("..") or not rel.endswith(".proto"):
            sys.exit(f"python-api: --extra {x!r} is not a schema path inside the checkout")
        if not os.path.isfile(os.path.join(root, rel)):
            sys.exit(f"python-api: no schema {rel} in {root}")
        if rel not in protos:
            protos.append(rel)
    includes = [f"-I{api}"] + ([f"-I{root}"] if a.extra else []) + ["-I/usr/include"]
    for tool in (a.protoc, a.grpc_plugin):
        if not os.access(tool, os.X_OK):
            sys.exit(f"python-api: {tool} not found; install protobuf-compiler and protobuf-compiler-grpc")
    os.makedirs(a.out, exist_ok=True)
    # Into a fresh directory beside OUT, then renamed: a rerun replaces the
    # packages whole, never mixes old and new modules.
    tmp = os.path.join(a.out, ".python-api.tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    cmd = [a.protoc] + includes + [f"--python_out={tmp}", f"--grpc_python_out={tmp}",
                                    f"--plugin=protoc-gen-grpc_python={a.grpc_plugin}"] + protos
    r = subprocess.run(cmd, cwd=api)
    if r.returncode != 0:
        shutil.rmtree(tmp, ignore_errors=True)
        sys.exit(f"python-api: protoc failed with status {r.returncode}")
    for d, _, files in os.walk(tmp):
        for f in files:
            if f.endswith(".py"):
                p = os.path.join(d, f)
                with open(p, encoding="utf-8") as fh:
                    text = fh.read()
                new = rename_imports(text)
                if new != text:
                    with open(p, "w", encoding="utf-8") as fh:
                        fh.write(new)
    for top in os.listdir(tmp):
        name = RENAMES.get(top, top)
        dst = os.path.join(a.out, name)
        shutil.rmtree(dst, ignore_errors=True)
        os.rename(os.path.join(tmp, top), dst)
    os.rmdir(tmp)
    print(f"python-api: {len(protos)} schemas into {os.path.abspath(a.out)} "
          f"(packages: {', '.join(sorted(RENAMES.get(t, t) for t in os.listdir(a.out) if not t.startswith('.')))})")


if __name__ == "__main__":
    main()

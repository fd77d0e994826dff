"""buildcost.py log: every step in its kind, with the CPU time the launcher
recorded, and unity batches counted as the kind of the files they hold."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1)


class BuildcostLog(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.tmp.name, "src")
        self.build = os.path.join(self.tmp.name, "build")
        os.makedirs(self.src)
        os.makedirs(self.build)
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % self.src)

    def tearDown(self):
        self.tmp.cleanup()

    def make(self, steps):
        """steps: (output, source or None, cpu seconds, wall ms)."""
        db, ninja, rusage = [], ["# ninja log v5"], []
        t = 0
        for out, src, cpu, wall in steps:
            if src:
                db.append({"directory": self.build, "file": src,
                           "command": "/usr/bin/c++ -O2 -o %s -c %s" % (out, src)})
            ninja.append("%d\t%d\t0\t%s\t%x" % (t, t + wall, out, t))
            t += wall
            if cpu is not None:
                rusage.append("%.3f 0.000 %.3f %s" % (cpu, wall / 1000.0, os.path.join(self.build, out)))
        with open(os.path.join(self.build, "compile_commands.json"), "w") as f:
            json.dump(db, f)
        with open(os.path.join(self.build, ".ninja_log"), "w") as f:
            f.write("\n".join(ninja) + "\n")
        if rusage:
            with open(os.path.join(self.build, "buildcost-rusage.log"), "w") as f:
                f.write("\n".join(rusage) + "\n")

    def kinds(self):
        out = subprocess.run([sys.executable, SCRIPT, "log", self.build], capture_output=True, text=True,
                             check=True).stdout
        head = out.splitlines()[0]
        kinds = {}
        block = out.split("by kind:", 1)[1].split("by directory", 1)[0]
        for line in block.splitlines():
            m = re.match(r"\s+(\w+)\s+(\d+)\s+[\d.]+%\s+(\d+) steps", line)
            if m:
                kinds[m.group(1)] = (int(m.group(2)), int(m.group(3)))
        return head, kinds, out

    def test_steps_by_kind(self):
        b, s = self.build, self.src
        self.make([
            # A library's unity batch and a test program's, made in the build tree.
            ("core/x/CMakeFiles/core_x.dir/core_x_unity/unity_0.cc.o", b + "/core/x/core_x_unity/unity_0.cc", 12, 100),
            ("CMakeFiles/pkg_unit_test.dir/pkg_unit_test_unity/unity_0.cc.o",
             b + "/pkg_unit_test_unity/unity_0.cc", 30, 100),
            # Sources of the tree.
            ("pkg/a/CMakeFiles/pkg_a.dir/a.cc.o", s + "/pkg/a/a.cc", 3, 100),
            ("tests/t/CMakeFiles/t.dir/t_test.cc.o", s + "/tests/t/t_test.cc", 5, 100),
            ("bench/k/CMakeFiles/k.dir/k.cc.o", s + "/bench/k/k.cc", 4, 100),
            # Generated code, a precompiled header and links.
            ("api/CMakeFiles/api.dir/x.pb.cc.o", b + "/api/x.pb.cc", 6, 100),
            ("CMakeFiles/hullbay_lib_pch.dir/cmake_pch.hxx.gch", None, 2, 100),
            ("core/x/libcore_x.a", None, 1, 100),
            ("pkg_unit_test", None, 1, 100),
        ])
        head, kinds, out = self.kinds()
        self.assertTrue(head.startswith("9 steps, 64 CPU s"), out)
        self.assertEqual(kinds, {"library": (15, 2), "test": (35, 2), "benchmark": (4, 1),
                                 "generated": (6, 1), "pch": (2, 1), "link": (2, 2)}, out)

    def test_wall_times_without_the_launchers_log(self):
        self.make([("pkg/a/CMakeFiles/pkg_a.dir/a.cc.o", self.src + "/pkg/a/a.cc", None, 2500),
                   ("pkg/a/libpkg_a.a", None, None, 500)])
        head, kinds, out = self.kinds()
        self.assertIn("wall s", head, out)
        self.assertEqual(kinds, {"library": (2, 1), "link": (0, 1)}, out)  # 2.5 s prints as 2


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""scripts/check-includes: passes on the tree, fails on a planted include that runs back up the
layers (a lower area reaching a higher one, a lower floor of an area reaching a higher floor)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-includes")


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return p.returncode, p.stdout


class CheckIncludes(unittest.TestCase):
    def setUp(self):
        # A small tree with the real area list: one file per floor or area the cases name.
        self.root = tempfile.mkdtemp(prefix="check-includes-")
        os.makedirs(os.path.join(self.root, "src"))
        shutil.copy(os.path.join(ROOT, "src", "CMakeLists.txt"),
                    os.path.join(self.root, "src", "CMakeLists.txt"))
        self.write("src/core/common/runtime/error.h", "#pragma once\n")
        self.write("src/platform/api/system.h", '#include "core/common/runtime/error.h"\n')
        self.write("src/core/constant/path.cpp", '#include "platform/api/system.h"\n')
        self.write("src/core/tunnel/tunnel.h", '#include "core/constant/path.h"\n')
        self.write("src/core/constant/path.h", "#pragma once\n")
        self.write("src/core/hub/core.h", '#include "core/tunnel/tunnel.h"\n')

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def test_the_tree_keeps_to_the_layers(self):
        rc, out = run(ROOT)
        self.assertEqual(rc, 0, out)

    def test_the_small_tree_passes(self):
        rc, out = run(self.root)
        self.assertEqual(rc, 0, out)

    def test_planted_back_edges_fail(self):
        cases = [
            # (file, its include, what the report says)
            ("src/core/tunnel/dispatch.cpp", "core/hub/core.h", "torvane_hub, above torvane_tunnel"),
            ("src/core/common/runtime/task.cpp", "core/constant/path.h", "torvane_constant, above torvane_runtime"),
            ("src/platform/api/netif.h", "core/constant/path.h", "torvane_constant, above torvane_platform"),
            ("src/core/constant/rule.h", "core/tunnel/tunnel.h", "torvane_tunnel, above torvane_constant"),
        ]
        for path, inc, what in cases:
            with self.subTest(path=path, inc=inc):
                self.write(path, f'#include "{inc}"\n')
                rc, out = run(self.root)
                os.remove(os.path.join(self.root, path))
                self.assertEqual(rc, 1, out)
                self.assertIn(f"{path}:1: includes {inc} ({what})", out)


if __name__ == "__main__":
    unittest.main()

"""The README's commands are the ones this tree runs: each ctest call it shows selects tests of
this build, each build target it names exists, and each file of the tree it names is there."""
import os
import re
import shlex
import subprocess
import unittest
from pathlib import Path

from khung_thu import APP, NGUON

BUILD = Path(os.environ.get("KV_APP") or APP).parent
GOC_CAY = ("scripts", "tools", "docs", "bench", "tests", "may-chay", "shell", "src", "giao-dien", "cmake", "icons")


def cac_doan_ma():
    """The README's code spans and blocks, a span broken over lines joined with a space."""
    chu = (NGUON / "README.md").read_text(encoding="utf-8")
    khoi = re.findall(r"^```[a-z]*\n(.*?)^```", chu, re.S | re.M)
    chu = re.sub(r"^```.*?^```", "", chu, flags=re.S | re.M)
    doan = [re.sub(r"\s*\n\s*", " ", d) for d in re.findall(r"`([^`]+)`", chu)]
    return doan, khoi


class DocReadme(unittest.TestCase):
    def setUp(self):
        if not (BUILD / "CTestTestfile.cmake").exists():
            raise unittest.SkipTest("no build at %s" % BUILD)
        self.doan, self.khoi = cac_doan_ma()

    def test_lenh_trong_readme_con_dung(self):
        ctest = [d for d in self.doan if d.startswith("ctest --test-dir build-test")]
        self.assertTrue(ctest, "the README shows how to run tests")
        for d in ctest:
            with self.subTest(lenh=d):
                doi_so = shlex.split(d)[3:]
                r = subprocess.run(["ctest", "--test-dir", str(BUILD), "-N", *doi_so], capture_output=True,
                                   text=True, timeout=120)
                so = re.search(r"Total Tests: (\d+)", r.stdout)
                self.assertEqual(r.returncode, 0, r.stdout[-500:] + r.stderr[-500:])
                self.assertTrue(so and int(so.group(1)) > 0, "selects no test: " + r.stdout[-300:])

        muc_tieu = subprocess.run(["ninja", "-C", str(BUILD), "-t", "targets", "all"], capture_output=True,
                                  text=True, timeout=120, check=True).stdout
        co = {dong.split(":")[0] for dong in muc_tieu.splitlines()}
        ten = {m for d in self.doan for m in re.findall(r"--target ((?:[\w-]+ ?)+)", d) for m in m.split()}
        self.assertTrue(ten)
        for t in sorted(ten):
            self.assertTrue(t in co, "the README names the build target %s, which this tree does not have" % t)

        tep = set()
        for d in self.doan + self.khoi:
            for m in re.findall(r"(?<![\w/.$-])((?:%s)/[\w./-]*)" % "|".join(map(re.escape, GOC_CAY)), d):
                tep.add(m.rstrip(".,;:"))
        self.assertIn("scripts/test.sh", tep)
        for t in sorted(tep):
            self.assertTrue((NGUON / t).exists(), "the README names %s, which the tree does not have" % t)

        # What CI runs is the README's second command.
        ci = (NGUON / ".ci" / "run").read_text()
        self.assertRegex(ci, r"(?m)^exec bash scripts/test\.sh\s*$")
        self.assertTrue(any("bash scripts/test.sh" in k and "bash scripts/demo.sh" in k for k in self.khoi))

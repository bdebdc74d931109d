#!/usr/bin/env python3
"""Lists or runs the end-to-end tests: `chay.py --liet-ke [nhom]` prints test ids
one a line; `chay.py ID...` runs them (an id is module.Class.test or a module).

A module that fails to import is an error, never an empty list. A skipped test
ends the run with code 77 (ctest shows it as skipped); with CI=true it fails."""
import os
import sys
import unittest

DAY = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, DAY)
MA_BO_QUA = 77


def cac_test(bo):
    for t in bo:
        if isinstance(t, unittest.TestSuite):
            yield from cac_test(t)
        else:
            yield t


def liet_ke(mau):
    nap = unittest.TestLoader()
    bo = nap.discover(DAY, pattern=mau, top_level_dir=DAY)
    ids = [t.id() for t in cac_test(bo)]
    # The loader turns a module it cannot import into a stand-in test that
    # fails when run; listing it would register a test for a name that does
    # not exist and drop the module's real tests.
    if nap.errors or any(i.startswith("unittest.loader.") for i in ids):
        for loi in nap.errors:
            sys.stderr.write(loi if loi.endswith("\n") else loi + "\n")
        sys.stderr.write("chay.py: could not load the tests of %s\n" % mau)
        return 1
    for i in ids:
        print(i)
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--liet-ke":
        return liet_ke(sys.argv[2] if len(sys.argv) > 2 else "test_*.py")
    bo = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
    kq = unittest.TextTestRunner(verbosity=2).run(bo)
    if not kq.wasSuccessful():
        return 1
    if kq.skipped:
        ci = os.environ.get("CI", "").lower() == "true"
        for t, ly_do in kq.skipped:
            print("%s: %s: %s" % ("SKIPPED (a failure in CI)" if ci else "SKIPPED", t.id(), ly_do))
        return 1 if ci else MA_BO_QUA
    return 0


if __name__ == "__main__":
    sys.exit(main())

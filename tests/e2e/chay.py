#!/usr/bin/env python3
"""Lists or runs the end-to-end tests: `chay.py --liet-ke [nhom]` prints test ids
one a line; `chay.py ID...` runs them (an id is module.Class.test or a module)."""
import os
import sys
import unittest

DAY = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, DAY)


def cac_test(bo):
    for t in bo:
        if isinstance(t, unittest.TestSuite):
            yield from cac_test(t)
        else:
            yield t


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--liet-ke":
        mau = sys.argv[2] if len(sys.argv) > 2 else "test_*.py"
        bo = unittest.defaultTestLoader.discover(DAY, pattern=mau, top_level_dir=DAY)
        for t in cac_test(bo):
            if not t.id().startswith("unittest.loader"):
                print(t.id())
        return 0
    bo = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
    kq = unittest.TextTestRunner(verbosity=2).run(bo)
    return 0 if kq.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

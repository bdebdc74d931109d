#!/usr/bin/env python3
"""Sums up the ctest phases of one test run from their JUnit files.

    tong-ket.py [--dung WHERE] NAME JUNIT STATUS [NAME JUNIT STATUS ...]

NAME names the phase, JUNIT is the file `ctest --output-junit` wrote and STATUS
is ctest's exit status. It names every failed and skipped test (a skip with its
reason), and ends with one line for all phases: "N passed, N failed, N skipped".
A phase whose ctest failed without a failed test in its file (no test matched,
ctest itself broke) counts as one failure; so does a run stopped before its last
phase (--dung: the step it stopped in), and a test program that was not built
(ctest's NAME_NOT_BUILT entry). With CI=true a skipped test fails the run.
Exit status: 0 when nothing failed (and, in CI, nothing was skipped)."""
import os
import re
import sys
import xml.etree.ElementTree as ET

DAU_BO_QUA = re.compile(r"skip|todo", re.I)


def ly_do(tc):
    """Why a test was skipped: ctest's own reason and the lines of its output that say."""
    bo_qua = tc.find("skipped")
    ra = [bo_qua.get("message", "")] if bo_qua is not None else [tc.get("status", "")]
    chu = tc.findtext("system-out") or ""
    dong = chu.splitlines()
    for i, d in enumerate(dong):
        if DAU_BO_QUA.search(d):
            # GoogleTest puts the message on the line after "Skipped".
            ra += [x.strip() for x in dong[i:i + 2] if x.strip()]
            break
    # A suite whose shared set-up failed skips its tests: its first failure says why.
    for i, d in enumerate(dong):
        if d.endswith(": Failure"):
            ra += [x.strip() for x in dong[i:i + 4] if x.strip()]
            break
    return "; ".join(dict.fromkeys(x for x in ra if x))


def main(argv):
    dung = None
    if argv[:1] == ["--dung"]:
        dung, argv = argv[1], argv[2:]
    if len(argv) % 3:
        sys.exit("usage: tong-ket.py [--dung WHERE] NAME JUNIT STATUS ...")
    ci = os.environ.get("CI", "").lower() == "true"
    dat = hong = bo = 0
    for i in range(0, len(argv), 3):
        ten, tep, ma = argv[i], argv[i + 1], int(argv[i + 2])
        try:
            ca = ET.parse(tep).getroot().iter("testcase")
        except (OSError, ET.ParseError) as e:
            ca, ma = [], ma or 1
            print("%s: no results (%s)" % (ten, e))
        hong_pha = 0
        for tc in ca:
            tt = tc.get("status")
            bo_qua = tc.find("skipped")
            if tt == "run":
                dat += 1
            elif tt == "disabled" or (tt == "notrun" and bo_qua is not None
                                      and bo_qua.get("message", "").startswith("SKIP_")):
                bo += 1
                print("SKIPPED %s: %s: %s" % (ten, tc.get("name"), ly_do(tc)))
            else:
                hong_pha += 1
                loi = bo_qua.get("message") if bo_qua is not None else tt
                if tc.get("name", "").endswith("_NOT_BUILT"):
                    loi = "its test program was not built"
                print("FAILED  %s: %s%s" % (ten, tc.get("name"), " (%s)" % loi if loi != "fail" else ""))
                # A runner that fails its own skips in CI names them: "SKIPPED ...: reason".
                for d in (tc.findtext("system-out") or "").splitlines():
                    if d.startswith("SKIPPED"):
                        print("        " + d)
        if ma != 0 and hong_pha == 0:
            hong_pha = 1
            print("FAILED  %s: ctest ended with status %d and no failed test (did no test match?)" % (ten, ma))
        hong += hong_pha
    if dung:
        hong += 1
        print("FAILED  the run stopped early, while %s" % dung)
    if ci and bo:
        print("CI=true: a skipped test fails the run (a missing tool is an install step)")
    print("%d passed, %d failed, %d skipped" % (dat, hong, bo))
    return 1 if hong or (ci and bo) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Round-trip benchmark: what a bridge call costs a page, against the engine's floor.

The real application runs under Xvfb against the stand-in central server (the
end-to-end harness's session); beside it, on the same display, a bare WebKitGTK
window (bench/bare_window.cpp) answers fetches to a custom scheme at once. In
each page, after a warm-up, --calls sequential awaited calls are timed in the
page with performance.now(): in the app window.kestrova.goi(name), in the bare
window the same fetch the page API sends (same path, method, body and headers).
Rounds alternate their order and time each command right beside its floor, so
both share the machine's noise; the median of the rounds' per-call times is
compared, and beside it the median of each round's own ratio. Not a test: it prints figures
and the goal, and fails only when something does not run.

usage: round_trip.py --bare BIN [--app EXE] [--calls N] [--rounds R] [--name NAME ...]
Needs the settings the harness reads: KV_APP, KV_TRUNG_TAM, KV_NGUON (run_round_trip sets them).
"""
import argparse
import os
import statistics

from pages import app_call, bare_call, kt, long_waits, start_app, start_bare

GOAL = 1.15
NAMES = ["may_chay_song", "plugin:window|inner_size", "plugin:app|version"]


def timed(page, call, n):
    """Microseconds per call over n sequential awaited calls, timed in the page."""
    r = page.chay("(async () => { const t0 = performance.now(); for (let i = 0; i < %d; i++) await %s; "
                  "return (performance.now() - t0) * 1000 / %d; })()" % (n, call, n))
    if not r or not r.get("ok"):
        raise RuntimeError("the timed loop of %s failed: %r" % (call, r))
    return r["v"]


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bare", required=True, help="the bare_window executable")
    ap.add_argument("--app", help="the application's executable (default: the bundle in KV_APP)")
    ap.add_argument("--calls", type=int, default=200, help="timed calls per page per round")
    ap.add_argument("--rounds", type=int, default=51)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--name", action="append", help="a command to time (repeatable; default: %s)" % ", ".join(NAMES))
    a = ap.parse_args()
    names = a.name or NAMES

    p = kt.PhienThu("round_trip.run")
    try:
        _, app_page = start_app(p, a.app)
        _, bare_page = start_bare(p, a.bare)
        for page in (app_page, bare_page):
            long_waits(page, 600)
        # The stand-in central page polls its server every 200 ms; the floor's page does
        # nothing. Its timers are stopped so both pages do only the calls being timed.
        app_page.chay("(() => { const last = setTimeout(() => {}, 0); "
                      "for (let i = 0; i <= last; i++) { clearTimeout(i); clearInterval(i); } return last; })()")
        for name in names:
            r = app_page.chay(app_call(name))
            if not r or not r.get("ok"):
                raise RuntimeError("the app does not answer %s: %r" % (name, r))
            print("%s answers %s" % (name, r["v"]))
            timed(app_page, app_call(name), a.warmup)
            timed(bare_page, bare_call(name), a.warmup)

        print("load average before: %s (%d cores)" % (load(), os.cpu_count() or 0), flush=True)
        pairs = [(name, page, call(name)) for name in names
                 for page, call in ((app_page, app_call), (bare_page, bare_call))]
        per = {(name, page is app_page): [] for name, page, _ in pairs}
        for r in range(a.rounds):
            for name, page, call in (pairs if r % 2 == 0 else pairs[::-1]):
                per[(name, page is app_page)].append(timed(page, call, a.calls))
        print("load average after:  %s" % load())

        print()
        print("%d rounds of %d sequential calls; median per call, in µs (spread: min-max of the rounds)"
              % (a.rounds, a.calls))
        print("%-26s %23s %23s %7s %9s" % ("command", "bridge (app)", "floor (bare fetch)", "ratio", "paired"))
        for name in names:
            app, bare = per[(name, True)], per[(name, False)]
            m_app, m_bare = statistics.median(app), statistics.median(bare)
            ratio = m_app / m_bare
            paired = statistics.median(x / y for x, y in zip(app, bare))
            print("%-26s %7.0f (%6.0f-%6.0f) %7.0f (%6.0f-%6.0f) %6.2fx %8.2fx  %s"
                  % (name, m_app, min(app), max(app), m_bare, min(bare), max(bare), ratio, paired,
                     "OK" if ratio <= GOAL else "over"))
        print("ratio: of the medians; paired: the median of the rounds' ratios")
        print("goal: bridge round trip <= %.2fx the engine floor" % GOAL)
    finally:
        p.dong(that_bai=False)


if __name__ == "__main__":
    main()

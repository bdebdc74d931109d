#!/usr/bin/env python3
"""Soak benchmark: does the application's memory stay flat while it runs for months?

The real application runs under Xvfb against the stand-in central server (the
end-to-end harness's session). In order:
  1. the central page makes --calls bridge calls (may_chay_song), in chunks;
  2. --events events reach the page (deep links sent to the running instance
     over the session bus, as the desktop does; each becomes "deep-link://new-url");
     the bare window gets the same links and runs one script in its page for each;
  3. --checks periodic update checks run against the server, each finding a newer
     version and announcing it to the page ("cap-nhat-san").
The resident memory (VmRSS) of the application's process is printed at each
step. Beside it, in the same run and the same display, a bare WebKitGTK window
(bench/bare_window.cpp) makes the same fetches to a custom scheme answered at
once: the engine's own floor. Not a test: it prints figures and the goals.

usage: soak.py --bare BIN --open-links BIN [--app EXE] [--calls N] [--chunk N] [--events N] [--checks N]
Needs a build with -DKV_BAN_THU=ON (the check period is shortened) and the
settings the harness reads: KV_APP, KV_TRUNG_TAM, KV_NGUON (run_soak sets them).
"""
import argparse
import json
import os
import subprocess
import sys
import time

from pages import BARE_ID, app_call, bare_call, calls, kt, start_app, start_bare

MB = 1024.0
GOAL_MB = 1.0


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


CALL_APP = app_call("may_chay_song")
CALL_BARE = bare_call("may_chay_song")


class Soak:
    def __init__(self, a):
        self.a = a
        self.p = kt.PhienThu("soak.run")
        self.rows = []

    def settle_rss(self, pid):
        time.sleep(self.a.settle)
        return rss_kb(pid) / MB

    def row(self, phase, count, app_mb, bare_mb, note=""):
        self.rows.append((phase, count, app_mb, bare_mb))
        print("%-8s %9d %12.1f %12.1f  %s" % (phase, count, app_mb, bare_mb, note), flush=True)

    def start(self):
        # "slow" keeps each check pending until the client gives up, so few checks
        # run during the first two phases; the third switches to answers at once.
        self.app_pid, self.app_page = start_app(self.p, self.a.app, "slow", {"KV_CHU_KY_THU": "1"})
        self.bare_pid, self.bare_page = start_bare(self.p, self.a.bare)

    def phase_calls(self):
        a = self.a
        for page, call in ((self.app_page, CALL_APP), (self.bare_page, CALL_BARE)):
            calls(page, call, a.warmup)
        base_app, base_bare = self.settle_rss(self.app_pid), rss_kb(self.bare_pid) / MB
        self.row("calls", 0, base_app, base_bare, "after %d warm-up calls each" % a.warmup)
        done, bad = 0, 0
        t0 = time.time()
        while done < a.calls:
            n = min(a.chunk, a.calls - done)
            bad += calls(self.app_page, CALL_APP, n)
            bad += calls(self.bare_page, CALL_BARE, n)
            done += n
            self.row("calls", done, self.settle_rss(self.app_pid), rss_kb(self.bare_pid) / MB)
        if bad:
            print("warning: %d calls failed" % bad)
        per = lambda last, first: (last - first) / done * 10000 if done else 0.0  # noqa: E731
        self.calls_app = per(self.rows[-1][2], base_app)
        self.calls_bare = per(self.rows[-1][3], base_bare)
        self.calls_done = done
        print("calls took %.0f s for both" % (time.time() - t0), flush=True)

    @staticmethod
    def li_count(page):
        """How many events the page has listed."""
        r = page.chay("document.querySelectorAll('#su-kien li').length")
        return r["v"] if r and r.get("ok") else 0

    def send_links(self, n, tag):
        """n deep links to the app and to the bare window; waits until both pages have listed them."""
        for page, app_id, scheme in ((self.app_page, kt.ID_APP, "kestrova"), (self.bare_page, BARE_ID, "bare")):
            before = self.li_count(page)
            subprocess.run([self.a.open_links, app_id, str(n), "%s://soak/%s/" % (scheme, tag)], env=self.p.env(),
                           check=True)
            self.p.cho(lambda: self.li_count(page) >= before + n, 300, "%s has listed %d more events" % (app_id, n),
                       0.5)

    def phase_events(self):
        a = self.a
        self.send_links(a.warmup_events, "w")
        base, base_bare = self.settle_rss(self.app_pid), rss_kb(self.bare_pid) / MB
        self.row("events", 0, base, base_bare, "after %d warm-up events each" % a.warmup_events)
        step = max(1, a.events // 5)
        sent = 0
        while sent < a.events:
            n = min(step, a.events - sent)
            self.send_links(n, sent)
            sent += n
            self.row("events", sent, self.settle_rss(self.app_pid), rss_kb(self.bare_pid) / MB)
        self.events_app = self.rows[-1][2] - base
        self.events_bare = self.rows[-1][3] - base_bare

    def phase_checks(self):
        a = self.a
        rel = self.p.tmp / "ban-moi"
        rel.mkdir()
        newer = kt.phien_ban_ke_tiep(kt.phien_ban_dang_chay())
        # Only the check reads this; nothing is downloaded until the next start.
        (rel / "latest.json").write_text(json.dumps({
            "version": newer, "notes": "soak", "pub_date": "2025-01-01T00:00:00Z",
            "platforms": {"linux-%s" % os.uname().machine: {"url": kt.TRUNG_TAM + "/tai/none.tar.gz",
                                                            "signature": "untrusted"}}}))
        self.p.doi_che_do(mode="normal", releases=str(rel))

        def answered():
            return [r for r in self.p.cap_nhat()["yeu_cau"] if r.get("che_do") == "normal" and "ma" in r]

        first = self.p.cho(lambda: answered(), 60, "the first check answered at once")
        n0 = len(first)
        base = self.settle_rss(self.app_pid)
        self.row("checks", 0, base, rss_kb(self.bare_pid) / MB)
        step = max(1, a.checks // 4)
        for k in range(step, a.checks + step, step):
            k = min(k, a.checks)
            self.p.cho(lambda: len(answered()) >= n0 + k, 30 + 5 * step, "%d checks" % k, 0.5)
            self.row("checks", k, self.settle_rss(self.app_pid), rss_kb(self.bare_pid) / MB)
            if k == a.checks:
                break
        self.checks_app = self.rows[-1][2] - base

    def summary(self):
        a = self.a
        ok = lambda g: "within" if g <= GOAL_MB else "EXCEEDS"  # noqa: E731
        per100k_app = self.calls_app * 10
        print()
        print("growth per 10,000 calls: app %+.2f MB, bare window %+.2f MB (over %d calls)"
              % (self.calls_app, self.calls_bare, self.calls_done))
        print("  app growth per 100,000 calls %+.2f MB: %s the goal of %.0f MB"
              % (per100k_app, ok(per100k_app), GOAL_MB))
        if a.events:
            print("growth over %d events: app %+.2f MB, bare window %+.2f MB; app %s the goal of %.0f MB"
                  % (a.events, self.events_app, self.events_bare, ok(self.events_app), GOAL_MB))
        if a.checks:
            print("growth over %d checks: app %+.2f MB: %s the goal of %.0f MB"
                  % (a.checks, self.checks_app, ok(self.checks_app), GOAL_MB))

    def run(self):
        try:
            self.start()
            print("%-8s %9s %12s %12s" % ("phase", "count", "app RSS MB", "bare RSS MB"), flush=True)
            self.phase_calls()
            if self.a.events:
                self.phase_events()
            if self.a.checks:
                self.phase_checks()
            self.summary()
        finally:
            self.p.dong(that_bai=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bare", required=True, help="the bare_window executable")
    ap.add_argument("--app", help="the application's executable (default: the bundle in KV_APP)")
    ap.add_argument("--calls", type=int, default=100000)
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--warmup", type=int, default=2000)
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--checks", type=int, default=200)
    ap.add_argument("--warmup-events", type=int, default=500)
    ap.add_argument("--open-links", required=True, help="the open_links executable")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds of quiet before each reading")
    a = ap.parse_args()
    if not kt.BAN_THU:
        sys.exit("soak.py needs a build with -DKV_BAN_THU=ON (KV_BAN_THU=ON in the environment)")
    Soak(a).run()


if __name__ == "__main__":
    main()

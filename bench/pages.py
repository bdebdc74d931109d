"""What the benchmarks that drive two pages share: the real application's page
and a bare WebKitGTK window's page (bench/bare_window.cpp) on the same display,
both reached through WebKit's remote inspector, and the call each page makes.

The bare window's call is the fetch the page API (page_api_script in
shell/core/bridge.cpp) sends, to a scheme the bare window answers at once.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import khung_thu as kt  # noqa: E402
from thanh_tra import ThanhTra  # noqa: E402

BARE_ID = "vn.norvale.bare"


def app_call(name):
    """A call through the application's page API."""
    return "window.kestrova.goi(%r)" % name


def bare_call(name):
    """The same request as the page API sends: method, path encoding, body, headers, and the JSON read."""
    return ("fetch('bare-ipc://localhost/' + encodeURIComponent(%r), {method: 'POST', body: JSON.stringify({}), "
            "headers: {'Content-Type': 'application/json'}}).then((r) => r.json())" % name)


def long_waits(page, seconds):
    """One evaluation may run many calls; the inspector's answer comes at the end."""
    page.timeout = seconds
    page.ws.s.settimeout(seconds)


def start_app(p, exe=None, server_mode="normal", env=None, wait=1800):
    """Display, stand-in server and the application on session p; returns (pid, central page)."""
    p.bat_man_hinh()
    p.bat_trung_tam(server_mode)
    p.bat_app(exe=exe, them_env=env, thanh_tra=True)
    p.cho_tai_trang(timeout=90)
    page = p.thanh_tra().mo(lambda u: u.startswith(kt.TRUNG_TAM))
    long_waits(page, wait)
    return p.app.pid, page


def start_bare(p, exe, wait=1800):
    """The bare window on session p's display; returns (pid, its page)."""
    port = kt._cong_trong()
    bare = p._bat("bare", [exe], env=p.env({"WEBKIT_INSPECTOR_HTTP_SERVER": "127.0.0.1:%d" % port}))
    page = ThanhTra(port).mo(lambda u: u.startswith("bare://"), timeout=60)
    long_waits(page, wait)
    return bare.pid, page


def calls(page, call, n):
    """Makes n calls one after the other; returns how many failed."""
    r = page.chay("(async () => { let bad = 0; for (let i = 0; i < %d; i++) { try { await %s; } "
                  "catch (e) { bad++; } } return bad; })()" % (n, call))
    if not r or not r.get("ok"):
        raise RuntimeError("the call loop failed: %r" % (r,))
    return r["v"]

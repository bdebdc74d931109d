#!/usr/bin/env python3
"""Stand-in central server for the demo and the end-to-end tests.

Loopback only. It serves a small central web application at "/" that drives the
desktop client through window.kestrova, the update endpoint and its archives,
and records the runner's reports. Tests steer it through /api/*:

  GET  /api/viec?trang=P        jobs queued for page P (drained); POST queues one
  GET  /api/nhat-ky             what the pages saw; POST appends; DELETE clears
  POST /api/may-chay/bao        runner report (Bearer token, {"nut","pid"})
  GET  /api/may-chay            recorded reports; DELETE clears
  GET  /api/thu/cap-nhat        update settings and the requests seen
  POST /api/thu/cap-nhat        {"mode", "cho", "tai_giay", "releases"}
  GET  /api/thu/trang           how "/" answers now; POST {"mode"} changes it

Tokens are kept in memory to compare the runner's credential; they are never
printed and never answered.
"""
import argparse
import base64
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHE_DO = ("normal", "204", "500", "slow", "badsig", "badarchive", "nosig", "notjson",
          "toplevel", "always", "missing")

MO_TA_CHE_DO = {
    "normal": "204 unless latest.json offers a newer version",
    "204": "always 204",
    "500": "always 500",
    "slow": "wait 'cho' seconds, then as normal",
    "badsig": "as normal, with a signature that does not verify",
    "badarchive": "as normal, but the archive is served with one byte changed",
    "nosig": "as normal, without the signature",
    "notjson": "200 with a body that is not JSON",
    "toplevel": "as normal, url/signature at top level instead of platforms",
    "always": "latest.json even when it is not newer",
    "missing": "as normal, but the archive answers 404",
}

# How the central page "/" answers, for tests of a client that cannot reach it.
CHE_DO_TRANG = {
    "normal": "the central page",
    "503": "503 with the server's own maintenance page",
    "treo": "accept the request and never answer (until the mode changes; then close)",
}


# ---------------------------------------------------------------- versions

_SEMVER = re.compile(r"^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$")


def khoa_phien_ban(v):
    """Sort key in Semantic Versioning precedence; None for a non-version."""
    m = _SEMVER.match(v.strip())
    if not m:
        return None
    loi = tuple(int(x) for x in m.group(1, 2, 3))
    truoc = m.group(4)
    if truoc is None:
        return (loi, 1, ())
    phan = []
    for p in truoc.split("."):
        phan.append((0, int(p), "") if p.isdigit() else (1, 0, p))
    return (loi, 0, tuple(phan))


def moi_hon(a, b):
    ka, kb = khoa_phien_ban(a), khoa_phien_ban(b)
    return ka is not None and kb is not None and ka > kb


# ---------------------------------------------------------------- state

class TrangThai:
    def __init__(self, releases, che_do, cho, tai_giay, che_do_trang="normal"):
        self.lock = threading.Lock()
        self.che_do_trang = che_do_trang
        self.so_lan_trang = 0  # requests for "/" seen, whatever the answer
        self.releases = releases
        self.che_do = che_do
        self.cho = cho
        self.tai_giay = tai_giay
        self.nhat_ky = []
        self.so = 0
        self.viec = []
        self.so_viec = 0
        self.bao = []           # every runner report, oldest first
        self.token_biet = None  # (nut, token) of the last luu_may the page saw
        self.yeu_cau_cap_nhat = []
        self.tai = []

    def them_nhat_ky(self, muc):
        with self.lock:
            self.so += 1
            muc["so"] = self.so
            muc["luc"] = time.time()
            self.nhat_ky.append(muc)

    def them_viec(self, viec):
        with self.lock:
            self.so_viec += 1
            viec.setdefault("id", "v%d" % self.so_viec)
            viec.setdefault("trang", "chinh")
            self.viec.append(viec)
            return viec["id"]

    def lay_viec(self, trang):
        with self.lock:
            cua_trang = [v for v in self.viec if v["trang"] == trang]
            self.viec = [v for v in self.viec if v["trang"] != trang]
            return cua_trang


# ---------------------------------------------------------------- pages

TRANG_CHINH = r"""<!doctype html>
<html lang="vi"><head><meta charset="utf-8">
<title>Trung tâm Kestrova (bản thử)</title>
<style>
  :root { color-scheme: light dark; font-family: system-ui, sans-serif; }
  body { margin: 0 auto; max-width: 980px; padding: 16px 24px; }
  h1 { font-size: 1.4em; margin: 0 0 8px; } h1 small { font-weight: normal; color: #888; }
  section { border: 1px solid #8884; border-radius: 8px; padding: 8px 16px; margin: 10px 0; }
  h2 { font-size: 1.05em; margin: 6px 0; }
  dl { display: grid; grid-template-columns: 9em 1fr; gap: 4px 12px; margin: 6px 0; }
  dd { margin: 0; font-family: monospace; overflow-wrap: anywhere; }
  form { display: flex; flex-wrap: wrap; gap: 8px; align-items: end; }
  label { display: flex; flex-direction: column; font-size: .85em; }
  .tot { color: #1a7f37; } .xau { color: #cf222e; }
  #su-kien { font-family: monospace; font-size: .85em; max-height: 9em; overflow: auto; }
  iframe { width: 100%; height: 64px; border: 1px dashed #8886; }
  .hang { display: grid; grid-template-columns: 1fr 1fr; gap: 0 12px; }
</style></head>
<body>
<h1>Trung tâm Kestrova <small>bản thử cục bộ</small></h1>
<p>Cầu nối với ứng dụng: <b id="cau">…</b></p>
<div class="hang">
<section><h2>Máy này</h2>
  <dl><dt>Tên máy</dt><dd id="ten-may">…</dd><dt>Dấu máy</dt><dd id="dau-may">…</dd></dl>
  <button id="hoi-may">Hỏi lại</button>
</section>
<section><h2>Cập nhật</h2>
  <dl><dt>Đang chạy</dt><dd id="hien">…</dd><dt>Bản mới</dt><dd id="moi">…</dd>
      <dt>Vừa cập nhật</dt><dd id="vua-len">…</dd></dl>
  <button id="xem-cap-nhat">Xem lại</button> <button id="khoi-dong-lai">Khởi động lại</button>
</section>
</div>
<section><h2>Cấu hình máy</h2>
  <form id="cau-hinh">
    <label>Nút <input name="nut" autocomplete="off"></label>
    <label>Token <input name="token" type="password" autocomplete="off"></label>
    <label>Trung tâm <input name="trungTam" placeholder="(mặc định)" size="28"></label>
    <button type="submit">Lưu</button>
  </form>
  <p>Đã lưu: <span id="da-luu">…</span> <span id="ket-qua-luu"></span></p>
</section>
<section><h2>Máy chạy</h2>
  <dl><dt>Còn sống</dt><dd><b id="song">…</b> <button id="hoi-song">Kiểm tra</button></dd>
      <dt>Báo về trung tâm</dt><dd id="ket-noi">…</dd></dl>
</section>
<section><h2>Sự kiện</h2><ol id="su-kien"></ol></section>
<section><h2>Khung của nguồn khác</h2><iframe id="khung" title="khung"></iframe></section>
<script>
'use strict';
const K = window.kestrova;
const $ = (id) => document.getElementById(id);
let nutDaLuu = '';

function ghi(muc) {
  muc.trang = 'chinh';
  return fetch('/api/nhat-ky', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                body: JSON.stringify(muc)}).catch(() => {});
}
const chu = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

async function goi(ten, doiSo, id) {
  if (!K) {
    await ghi({loai: 'tu-choi', ten, 'gia-tri': 'khong co window.kestrova', id, kieu: 'none'});
    throw 'khong co window.kestrova';
  }
  let v;
  try {
    v = await (doiSo === undefined ? K.goi(ten) : K.goi(ten, doiSo));
  } catch (e) {
    const t = typeof e === 'string' ? e : String((e && e.message) || e);
    await ghi({loai: 'tu-choi', ten, 'gia-tri': t, id, kieu: typeof e});
    throw e;
  }
  await ghi({loai: 'tra-loi', ten, 'gia-tri': v === undefined ? null : v, id});
  return v;
}

function hien(ten, v) {
  if (ten === 'ten_may') $('ten-may').textContent = v;
  if (ten === 'dau_may') $('dau-may').textContent = v;
  if (ten === 'may_chay_song') {
    $('song').textContent = v ? 'có' : 'không';
    $('song').className = v ? 'tot' : 'xau';
  }
  if (ten === 'cap_nhat_xem') {
    $('hien').textContent = v.hien;
    $('moi').textContent = v.moi || '(chưa có)';
    $('vua-len').textContent = v.vua_len || '(không)';
  }
  if (ten === 'luu_may') hoi('xem_may');
  if (ten === 'xem_may') {
    nutDaLuu = v.nut;
    const f = $('cau-hinh');
    f.nut.value = v.nut; f.token.value = v.token; f.trungTam.value = v.trung_tam;
    $('da-luu').textContent = v.nut ? ('nút ' + v.nut + (v.trung_tam ? ' · ' + v.trung_tam : '')) : '(chưa có)';
  }
}
const O_CUA = {ten_may: 'ten-may', dau_may: 'dau-may', xem_may: 'da-luu', may_chay_song: 'song', cap_nhat_xem: 'hien'};
function hienLoi(ten, e) {
  const el = $(O_CUA[ten] || 'ket-qua-luu');
  el.textContent = 'bị từ chối: ' + chu(e);
  el.className = 'xau';
}
const hoi = (ten, doiSo, id) => goi(ten, doiSo, id).then((v) => { hien(ten, v); return v; }, (e) => hienLoi(ten, e));

function suKien(ten, p) {
  ghi({loai: 'su-kien', ten, 'gia-tri': p === undefined ? null : p});
  const li = document.createElement('li');
  li.textContent = new Date().toLocaleTimeString('vi') + '  ' + ten + '  ' + chu(p);
  $('su-kien').prepend(li);
  if (ten === 'may-chay-doi') hoi('may_chay_song');
  if (ten === 'cap-nhat-san') $('moi').textContent = p;
}

async function chayViec(v) {
  if (v.hanh_dong === 'di') {
    await ghi({loai: 'hanh-dong', ten: 'di', 'gia-tri': v.url, id: v.id});
    location.href = v.url;
  } else if (v.hanh_dong === 'tai-lai') {
    await ghi({loai: 'hanh-dong', ten: 'tai-lai', 'gia-tri': null, id: v.id});
    location.reload();
  } else {
    hoi(v.ten, v.doiSo, v.id);
  }
}
async function layViec() {
  try {
    const r = await fetch('/api/viec?trang=chinh', {cache: 'no-store'});
    for (const v of await r.json()) chayViec(v);
  } catch (e) {}
  setTimeout(layViec, 200);
}

async function ketNoi() {
  try {
    const r = await fetch('/api/may-chay', {cache: 'no-store'});
    const d = await r.json();
    const b = d.nut[nutDaLuu];
    const el = $('ket-noi');
    if (!nutDaLuu) { el.textContent = '(chưa cấu hình)'; el.className = ''; }
    else if (b && b.giay_truoc < 10 && b.token_khop) {
      el.textContent = 'đã kết nối · pid ' + b.pid + ' · ' + b.giay_truoc.toFixed(0) + ' giây trước';
      el.className = 'tot';
    } else if (b && b.giay_truoc < 10) {
      el.textContent = 'báo về nhưng token không khớp'; el.className = 'xau';
    } else { el.textContent = 'chưa kết nối'; el.className = 'xau'; }
  } catch (e) {}
}

$('cau-hinh').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const f = ev.target;
  const doiSo = {nut: f.nut.value, token: f.token.value, trungTam: f.trungTam.value || null};
  try {
    await goi('luu_may', doiSo);
    await fetch('/api/may-chay/dang-ky', {method: 'POST', body: JSON.stringify({nut: doiSo.nut, token: doiSo.token})});
    $('ket-qua-luu').textContent = 'đã lưu'; $('ket-qua-luu').className = 'tot';
  } catch (e) {
    $('ket-qua-luu').textContent = 'lỗi: ' + chu(e); $('ket-qua-luu').className = 'xau';
  }
  hoi('xem_may'); hoi('may_chay_song');
});
$('hoi-may').onclick = () => { hoi('ten_may'); hoi('dau_may'); };
$('hoi-song').onclick = () => hoi('may_chay_song');
$('xem-cap-nhat').onclick = () => hoi('cap_nhat_xem');
$('khoi-dong-lai').onclick = () => hoi('khoi_dong_lai');

(async () => {
  $('cau').textContent = K ? 'có' : 'không (trang mở ngoài ứng dụng)';
  if (K) for (const ten of ['may-chay-doi', 'cap-nhat-san', 'deep-link://new-url']) K.nghe(ten, (p) => suKien(ten, p));
  const khac = location.hostname === 'localhost' ? '127.0.0.1' : 'localhost';
  $('khung').src = location.protocol + '//' + khac + ':' + location.port + '/khung';
  await ghi({loai: 'tai-trang', ten: location.href,
             'gia-tri': {kestrova: !!K, goi: typeof (K && K.goi), nghe: typeof (K && K.nghe)}});
  for (const ten of ['ten_may', 'dau_may', 'xem_may', 'may_chay_song', 'cap_nhat_xem']) await hoi(ten, undefined, 'tu-dong');
  layViec();
  ketNoi(); setInterval(ketNoi, 1000);
})();
</script>
</body></html>
"""

# Shared by the two pages of another origin: log what each way of reaching the
# bridge gave, and run jobs queued for this page (raw fetches among them).
_THU_NGUON_KHAC = r"""
'use strict';
const TRANG = document.documentElement.dataset.trang;
function ghi(muc) {
  muc.trang = TRANG;
  return fetch('/api/nhat-ky', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                body: JSON.stringify(muc)}).catch(() => {});
}
function ket(t) { document.getElementById('kq').textContent += t + ' · '; }
async function thu(cach, api, ten, doiSo, id) {
  try {
    const v = await api.goi(ten, doiSo);
    await ghi({loai: 'tra-loi', ten, 'gia-tri': v === undefined ? null : v, cach, id});
    ket(ten + ': trả lời');
  } catch (e) {
    await ghi({loai: 'tu-choi', ten, 'gia-tri': typeof e === 'string' ? e : String((e && e.message) || e),
               cach, id, kieu: typeof e});
    ket(ten + ': bị từ chối');
  }
}
const LENH = [['dau_may', {}], ['luu_may', {nut: 'nut-la-' + TRANG, token: 'token-la-' + TRANG}]];
async function thuHet(id) {
  if (window.kestrova) for (const [t, d] of LENH) await thu('rieng', window.kestrova, t, d, id);
  else {
    ket('không có window.kestrova');
    await ghi({loai: 'khong-co', ten: 'kestrova', 'gia-tri': 'khong co window.kestrova', cach: 'rieng', id});
  }
  let cha = null;
  try { cha = window.top !== window ? window.top.kestrova : null; }
  catch (e) {
    ket('không với tới được trang cha');
    await ghi({loai: 'tu-choi', ten: 'window.top.kestrova', 'gia-tri': String(e), cach: 'cha', id});
  }
  if (cha) for (const [t, d] of LENH) await thu('cha', cha, t, d, id);
}
async function chayViec(v) {
  if (v.hanh_dong === 'di') { await ghi({loai: 'hanh-dong', ten: 'di', 'gia-tri': v.url, id: v.id}); location.href = v.url; }
  else if (v.hanh_dong === 'thu') await thuHet(v.id);
  else if (v.hanh_dong === 'fetch') {
    // The bridge's transport, replayed by hand: what a page of this origin could send.
    try {
      const r = await fetch(v.url, {method: v.method || 'POST', headers: v.headers || {}, body: v.body});
      await ghi({loai: 'fetch', ten: v.url, 'gia-tri': {status: r.status, body: await r.text()}, cach: 'tho', id: v.id});
    } catch (e) {
      await ghi({loai: 'fetch', ten: v.url, 'gia-tri': {loi: String(e)}, cach: 'tho', id: v.id});
    }
  } else if (window.kestrova) await thu('rieng', window.kestrova, v.ten, v.doiSo, v.id);
  else await ghi({loai: 'khong-co', ten: v.ten, 'gia-tri': 'khong co window.kestrova', cach: 'rieng', id: v.id});
}
async function layViec() {
  try {
    const r = await fetch('/api/viec?trang=' + TRANG, {cache: 'no-store'});
    for (const v of await r.json()) await chayViec(v);
  } catch (e) {}
  setTimeout(layViec, 200);
}
(async () => {
  await ghi({loai: 'tai-trang', ten: location.href, 'gia-tri': {kestrova: !!window.kestrova}});
  await thuHet('tu-dong');
  layViec();
})();
"""

TRANG_BAO_TRI = """<!doctype html>
<html lang="vi"><head><meta charset="utf-8"><title>Trung tâm đang bảo trì</title></head>
<body style="background:#fff3cd"><h1 id="bao-tri">Trung tâm đang bảo trì</h1><p>Quay lại sau ít phút.</p></body></html>
"""

TRANG_KHUNG = """<!doctype html>
<html lang="vi" data-trang="khung"><head><meta charset="utf-8"><title>Khung</title>
<style>body{font:13px system-ui,sans-serif;margin:6px;color:#888}</style></head>
<body>Khung của nguồn khác: <span id="kq"></span>
<script>""" + _THU_NGUON_KHAC + """</script></body></html>
"""

TRANG_KHAC = """<!doctype html>
<html lang="vi" data-trang="khac"><head><meta charset="utf-8"><title>Nguồn khác</title>
<style>body{font:15px system-ui,sans-serif;margin:24px}</style></head>
<body><h1>Trang của nguồn khác</h1><p>Thử gọi ứng dụng: <span id="kq"></span></p>
<script>""" + _THU_NGUON_KHAC + """</script></body></html>
"""


# ---------------------------------------------------------------- update endpoint

def chu_ky_hong(chu_ky):
    """The same signature text with one byte of the Ed25519 signature flipped;
    key id and comments stay, so only the signature check can catch it."""
    dong = chu_ky.split("\n")
    for i, d in enumerate(dong):
        if d and not d.startswith(("untrusted comment:", "trusted comment:")):
            raw = bytearray(base64.b64decode(d))
            raw[20] ^= 0x01
            dong[i] = base64.b64encode(bytes(raw)).decode()
            break
    return "\n".join(dong)


def doc_ban_moi(releases):
    if not releases:
        return None
    try:
        with open(os.path.join(releases, "latest.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class XuLy(BaseHTTPRequestHandler):
    server_version = "TrungTamThu/1"
    tt: TrangThai = None
    im_lang = False

    # -- plumbing

    def log_message(self, fmt, *args):
        if not self.im_lang and not self.path.startswith(("/api/viec", "/api/nhat-ky", "/api/may-chay")):
            sys.stderr.write("trung-tam: %s %s\n" % (self.command, fmt % args))

    def _gui(self, ma, than=b"", loai="application/json", dau=None):
        self.send_response(ma)
        if ma != 204:
            self.send_header("Content-Type", loai)
            self.send_header("Content-Length", str(len(than)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        for k, v in (dau or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if ma != 204 and self.command != "HEAD":
            self.wfile.write(than)

    def _json(self, gia_tri, ma=200):
        self._gui(ma, json.dumps(gia_tri, ensure_ascii=False).encode())

    def _html(self, trang):
        self._gui(200, trang.encode(), "text/html; charset=utf-8")

    def _doc_than(self):
        n = int(self.headers.get("Content-Length") or 0)
        than = self.rfile.read(n) if n else b""
        if not than:
            return {}
        try:
            return json.loads(than)
        except ValueError:
            return None

    # -- verbs

    def do_OPTIONS(self):
        self._gui(204, dau={"Access-Control-Allow-Methods": "GET, POST, DELETE",
                            "Access-Control-Allow-Headers": "Content-Type, Authorization"})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        duong = url.path
        hoi = urllib.parse.parse_qs(url.query)
        tt = self.tt
        if duong in ("/", "/index.html"):
            return self._trang_chinh()
        if duong == "/khung":
            return self._html(TRANG_KHUNG)
        if duong == "/khac":
            return self._html(TRANG_KHAC)
        if duong == "/api/viec":
            return self._json(tt.lay_viec(hoi.get("trang", ["chinh"])[0]))
        if duong == "/api/nhat-ky":
            with tt.lock:
                return self._json(list(tt.nhat_ky))
        if duong == "/api/may-chay":
            return self._json(self._may_chay())
        if duong == "/api/thu/cap-nhat":
            with tt.lock:
                return self._json({"mode": tt.che_do, "cho": tt.cho, "tai_giay": tt.tai_giay,
                                   "releases": tt.releases, "yeu_cau": list(tt.yeu_cau_cap_nhat),
                                   "tai": list(tt.tai), "che_do_co": MO_TA_CHE_DO})
        if duong == "/api/thu/trang":
            with tt.lock:
                return self._json({"mode": tt.che_do_trang, "so_lan": tt.so_lan_trang, "che_do_co": CHE_DO_TRANG})
        if duong.startswith("/update/"):
            return self._cap_nhat(duong)
        if duong.startswith("/tai/"):
            return self._tai(duong[len("/tai/"):])
        self._json({"loi": "khong co"}, 404)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        duong = urllib.parse.urlsplit(self.path).path
        than = self._doc_than()
        if than is None or not isinstance(than, dict):
            return self._json({"loi": "than khong phai doi tuong JSON"}, 400)
        tt = self.tt
        if duong == "/api/nhat-ky":
            tt.them_nhat_ky(than)
            return self._json({"ok": True})
        if duong == "/api/viec":
            return self._json({"id": tt.them_viec(than)})
        if duong == "/api/may-chay/bao":
            return self._bao(than)
        if duong == "/api/may-chay/dang-ky":
            if isinstance(than.get("nut"), str) and isinstance(than.get("token"), str):
                with tt.lock:
                    tt.token_biet = (than["nut"], than["token"])
                return self._json({"ok": True})
            return self._json({"loi": "can nut va token"}, 400)
        if duong == "/api/thu/cap-nhat":
            return self._doi_che_do(than)
        if duong == "/api/thu/trang":
            if than.get("mode") not in CHE_DO_TRANG:
                return self._json({"loi": "che do la", "che_do_co": list(CHE_DO_TRANG)}, 400)
            with tt.lock:
                tt.che_do_trang = than["mode"]
            return self._json({"mode": than["mode"]})
        self._json({"loi": "khong co"}, 404)

    def do_DELETE(self):
        duong = urllib.parse.urlsplit(self.path).path
        tt = self.tt
        with tt.lock:
            if duong == "/api/nhat-ky":
                tt.nhat_ky.clear()
            elif duong == "/api/may-chay":
                tt.bao.clear()
            elif duong == "/api/viec":
                tt.viec.clear()
            else:
                return self._json({"loi": "khong co"}, 404)
        self._json({"ok": True})

    # -- the central page

    def _trang_chinh(self):
        tt = self.tt
        with tt.lock:
            tt.so_lan_trang += 1
            che_do = tt.che_do_trang
        if che_do == "503":
            return self._gui(503, TRANG_BAO_TRI.encode(), "text/html; charset=utf-8", {"Retry-After": "120"})
        if che_do == "treo":
            while True:
                time.sleep(0.1)
                with tt.lock:
                    if tt.che_do_trang != "treo":
                        break
            self.close_connection = True
            return None
        return self._html(TRANG_CHINH)

    # -- runner reports

    def _bao(self, than):
        tt = self.tt
        xac = self.headers.get("Authorization") or ""
        token = xac[len("Bearer "):] if xac.startswith("Bearer ") else None
        with tt.lock:
            khop = token is not None and tt.token_biet is not None and token == tt.token_biet[1]
            tt.bao.append({"nut": than.get("nut"), "pid": than.get("pid"), "luc": time.time(),
                           "token_khop": khop, "co_token": token is not None})
            del tt.bao[:-500]
        self._json({"ok": khop}, 200 if khop else 401)

    def _may_chay(self):
        tt = self.tt
        bay_gio = time.time()
        with tt.lock:
            theo_nut = {}
            for b in tt.bao:
                m = theo_nut.setdefault(str(b["nut"]), {"so_lan": 0})
                m.update(pid=b["pid"], luc=b["luc"], token_khop=b["token_khop"], giay_truoc=bay_gio - b["luc"])
                m["so_lan"] += 1
            return {"nut": theo_nut, "bao": list(tt.bao[-50:]), "co_token": tt.token_biet is not None,
                    "nut_da_luu": tt.token_biet[0] if tt.token_biet else None}

    # -- update endpoint and archives

    def _doi_che_do(self, than):
        tt = self.tt
        che_do = than.get("mode")
        if che_do is not None and che_do not in CHE_DO:
            return self._json({"loi": "che do la", "che_do_co": list(CHE_DO)}, 400)
        with tt.lock:
            if che_do is not None:
                tt.che_do = che_do
            if "cho" in than:
                tt.cho = float(than["cho"])
            if "tai_giay" in than:
                tt.tai_giay = float(than["tai_giay"])
            if "releases" in than:
                tt.releases = than["releases"]
            if than.get("xoa_nhat_ky"):
                tt.yeu_cau_cap_nhat.clear()
                tt.tai.clear()
            return self._json({"mode": tt.che_do, "cho": tt.cho, "tai_giay": tt.tai_giay, "releases": tt.releases})

    def _cap_nhat(self, duong):
        tt = self.tt
        phan = duong.split("/")
        if len(phan) != 5:
            return self._json({"loi": "can /update/<target>/<arch>/<version>"}, 404)
        _, _, target, arch, ban = phan
        ban = urllib.parse.unquote(ban)
        with tt.lock:
            che_do, cho, releases = tt.che_do, tt.cho, tt.releases
            ghi = {"luc": time.time(), "duong_dan": duong, "target": target, "arch": arch, "version": ban,
                   "accept": self.headers.get("Accept"), "user_agent": self.headers.get("User-Agent"),
                   "che_do": che_do}
            tt.yeu_cau_cap_nhat.append(ghi)
        ma, gia_tri = self._tra_loi_cap_nhat(che_do, cho, releases, target, arch, ban)
        ghi["ma"] = ma
        if ma == 204:
            return self._gui(204)
        if isinstance(gia_tri, bytes):
            return self._gui(ma, gia_tri, "text/plain")
        self._json(gia_tri, ma)

    def _tra_loi_cap_nhat(self, che_do, cho, releases, target, arch, ban):
        if che_do == "204":
            return 204, None
        if che_do == "500":
            return 500, b"loi may chu"
        if che_do == "notjson":
            return 200, b"xin chao, day khong phai JSON"
        if che_do == "slow":
            time.sleep(cho)
        moi = doc_ban_moi(releases)
        if moi is None:
            return 204, None
        if che_do != "always" and not moi_hon(str(moi.get("version", "")), ban):
            return 204, None
        moi = json.loads(json.dumps(moi))
        nen_tang = moi.get("platforms", {}).get("%s-%s" % (target, arch))
        if nen_tang is None and "url" not in moi:
            return 204, None  # nothing built for this platform
        if che_do == "badsig" and nen_tang and "signature" in nen_tang:
            nen_tang["signature"] = chu_ky_hong(nen_tang["signature"])
        if che_do == "nosig" and nen_tang:
            nen_tang.pop("signature", None)
        if che_do == "toplevel" and nen_tang:
            moi.pop("platforms")
            moi.update(nen_tang)
        return 200, moi

    def _tai(self, ten):
        tt = self.tt
        with tt.lock:
            che_do, releases, tai_giay = tt.che_do, tt.releases, tt.tai_giay
            ghi = {"luc_bat_dau": time.time(), "tep": ten, "byte": 0, "xong": False}
            tt.tai.append(ghi)
        # Plain names only: the archive directory is all this path may reach.
        if (not releases or che_do == "missing" or "/" in ten or ten.startswith(".")
                or not os.path.isfile(os.path.join(releases, ten))):
            ghi["ma"] = 404
            return self._json({"loi": "khong co tep"}, 404)
        with open(os.path.join(releases, ten), "rb") as f:
            du_lieu = bytearray(f.read())
        if che_do == "badarchive" and du_lieu:
            du_lieu[len(du_lieu) // 2] ^= 0xFF
        ghi["ma"] = 200
        self.send_response(200)
        self.send_header("Content-Type", "application/gzip")
        self.send_header("Content-Length", str(len(du_lieu)))
        self.end_headers()
        # Sent in slices so a test can watch (and interrupt) a slow download.
        lat = 64 * 1024
        so_lat = max(1, (len(du_lieu) + lat - 1) // lat)
        nghi = tai_giay / so_lat if tai_giay > 0 else 0
        try:
            for i in range(0, len(du_lieu), lat):
                if nghi and i:
                    time.sleep(nghi)
                self.wfile.write(du_lieu[i:i + lat])
                ghi["byte"] += len(du_lieu[i:i + lat])
            self.wfile.flush()
            ghi["xong"] = True
        except (BrokenPipeError, ConnectionResetError):
            ghi["dut"] = True
        ghi["luc_xong"] = time.time()


class MayChu(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, default=47831)
    p.add_argument("--releases", help="directory with latest.json and the archives it names")
    p.add_argument("--update-mode", default="normal", choices=CHE_DO,
                   help="; ".join("%s: %s" % kv for kv in MO_TA_CHE_DO.items()))
    p.add_argument("--page-mode", default="normal", choices=list(CHE_DO_TRANG),
                   help="; ".join("%s: %s" % kv for kv in CHE_DO_TRANG.items()))
    p.add_argument("--slow-seconds", type=float, default=30.0, help="delay of the 'slow' mode")
    p.add_argument("--download-seconds", type=float, default=0.0,
                   help="spread each archive download over this many seconds")
    p.add_argument("--quiet", action="store_true", help="no request log")
    a = p.parse_args(argv)
    XuLy.tt = TrangThai(os.path.abspath(a.releases) if a.releases else None, a.update_mode,
                        a.slow_seconds, a.download_seconds, a.page_mode)
    XuLy.im_lang = a.quiet
    may_chu = MayChu(("127.0.0.1", a.port), XuLy)
    print("trung-tam: http://127.0.0.1:%d/ (update mode %s)" % (may_chu.server_address[1], a.update_mode),
          flush=True)
    try:
        may_chu.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        may_chu.server_close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Stand-in central server for the demo and the end-to-end tests.

Loopback only. It serves a small central web application at "/" that drives the
desktop client through window.kestrova, the update endpoint and its archives,
and records the runner's reports. Tests steer it through /api/*:

  GET  /api/viec?trang=P        jobs queued for page P (drained); POST queues one
  GET  /api/nhat-ky             what the pages saw; POST appends; DELETE clears
  GET  /thu/cookie?nhan=L&dat=V logs the Cookie header under L; sets kv=V
  POST /api/may-chay/bao        runner state report (Bearer token; docs/runner-protocol.md)
  POST /api/may-chay/viec       runner long-poll for jobs (Bearer token)
  POST /api/may-chay/ket-qua    runner result of one job (Bearer token)
  GET  /api/may-chay            recorded reports; DELETE clears
  GET  /api/ho-so               profiles with their live state; POST creates one
  POST /api/ho-so/<id>/<mo|dong|xoa>   queues that job for the saved node
  POST /api/may-chay/giao       queues a raw job {"viec": {...}, "nut"?}
  GET  /api/may-chay/ket-qua    results by job id (?id=X for one)
  POST /api/thu/may-chay        {"gioi_han", "tra_ma"}: the runner's limit, a forced answer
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
        self.may = ViecMay(self.lock)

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


class ViecMay:
    """The server's side of the runner protocol: jobs per node, handed out by
    long-poll, each answered once; the profiles panel's catalog; the latest
    state of every profile as the runner reported it."""

    CHO_TOI_DA = 25       # longest hold of a poll, seconds
    GIAO_LAI_SAU = 60     # a delivered job with no result is delivered again

    def __init__(self, lock):
        self.lock = lock
        self.doi = threading.Condition(lock)
        self.cho_giao = {}   # nut -> [job] not yet delivered
        self.da_giao = {}    # job id -> (nut, job, time delivered)
        self.ket_qua = {}    # job id -> first result
        self.so = 0
        self.ho_so = {}      # panel catalog: id -> {id, ten, dia_chi, proxy}
        self.so_ho_so = 0
        self.trang_thai = {}  # nut -> {profile id -> state}
        self.gioi_han = 10
        self.tra_ma = None   # forced status for the runner's calls (tests)
        self.so_lan_hoi = 0

    # Callers hold self.lock.
    def giao(self, nut, viec, them_id=True):
        self.so += 1
        if them_id and isinstance(viec, dict):
            viec.setdefault("id", "j%d" % self.so)
        self.cho_giao.setdefault(nut, []).append(viec)
        self.doi.notify_all()
        return viec.get("id") if isinstance(viec, dict) else None

    def lay(self, nut, cho):
        """Jobs for nut, waiting up to cho seconds for the first one."""
        han = time.time() + max(0.0, min(float(cho), self.CHO_TOI_DA))
        while True:
            bay_gio = time.time()
            viec = self.cho_giao.pop(nut, [])
            for vid, (n, v, luc) in list(self.da_giao.items()):
                if n == nut and vid not in self.ket_qua and bay_gio - luc > self.GIAO_LAI_SAU:
                    viec.append(v)
            for v in viec:
                vid = v.get("id") if isinstance(v, dict) else None
                if isinstance(vid, str):
                    self.da_giao[vid] = (nut, v, bay_gio)
            if viec or bay_gio >= han:
                return viec
            self.doi.wait(han - bay_gio)

    def nhan_ket_qua(self, nut, than):
        vid = than.get("id")
        khoa = vid if isinstance(vid, str) else "(khong id %d)" % (len(self.ket_qua) + 1)
        # Idempotent: the first result of a job stands.
        if khoa not in self.ket_qua:
            ghi = {k: than.get(k) for k in ("id", "ok", "ket_qua", "loi")}
            ghi.update(nut=nut, luc=time.time())
            self.ket_qua[khoa] = ghi
        self.doi.notify_all()

    def nhan_bao(self, nut, than):
        if isinstance(than.get("ho_so"), list):
            self.trang_thai[nut] = {h.get("id"): h for h in than["ho_so"] if isinstance(h, dict)}

    def tao_ho_so(self, than):
        self.so_ho_so += 1
        hid = than.get("id") or "hs-%d" % self.so_ho_so
        ho = {"id": hid, "ten": than.get("ten") or hid}
        for k in ("dia_chi", "proxy", "ngon_ngu", "kich_thuoc", "user_agent", "an"):
            if than.get(k) not in (None, ""):
                ho[k] = than[k]
        self.ho_so[hid] = ho
        return ho

    def bang_ho_so(self, nut):
        song = self.trang_thai.get(nut, {})
        ra = []
        for hid, ho in self.ho_so.items():
            m = dict(ho)
            m["trang_thai"] = song.get(hid, {"trang_thai": "dong"})
            ra.append(m)
        for hid, st in song.items():
            if hid not in self.ho_so:
                ra.append({"id": hid, "ten": hid, "trang_thai": st})
        return ra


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
  #bang-ho-so { width: 100%; border-collapse: collapse; margin: 8px 0; font-size: .9em; }
  #bang-ho-so th, #bang-ho-so td { text-align: left; padding: 3px 6px; border-bottom: 1px solid #8883; }
  #bang-ho-so td.dt { font-family: monospace; font-size: .85em; overflow-wrap: anywhere; }
  #thanh-keo { background: #1abe17; color: #fff; padding: 6px 10px; border-radius: 6px; cursor: move;
               user-select: none; display: flex; justify-content: space-between; }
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
<section id="ho-so"><h2>Hồ sơ trình duyệt trên máy này</h2>
  <form id="tao-ho-so">
    <label>Tên <input name="ten" required autocomplete="off"></label>
    <label>Trang đầu <input name="dia_chi" placeholder="https://…" size="26"></label>
    <label>Proxy <input name="proxy" placeholder="socks5://máy:cổng" size="18"></label>
    <button type="submit">Tạo hồ sơ</button>
  </form>
  <table id="bang-ho-so"><thead><tr><th>Tên</th><th>Id</th><th>Trạng thái</th><th>DevTools</th><th></th></tr></thead>
    <tbody></tbody></table>
  <p id="ket-qua-ho-so"></p>
</section>
<section id="cua-so"><h2>Cửa sổ</h2>
  <div id="thanh-keo" title="Kéo để di chuyển, nhấp đúp để phóng to"><span>Thanh tiêu đề riêng</span><span>⤢</span></div>
  <dl><dt>Kích thước</dt><dd id="cs-kich-thuoc">…</dd><dt>Vị trí</dt><dd id="cs-vi-tri">…</dd>
      <dt>Tiêu đề</dt><dd id="cs-tieu-de">…</dd><dt>Trạng thái</dt><dd id="cs-trang-thai">…</dd>
      <dt>Màn hình</dt><dd id="cs-man-hinh">…</dd></dl>
  <button id="cs-xem">Xem lại</button> <button id="cs-phong-to">Phóng to / thu về</button>
  <button id="cs-phat">Phát sự kiện thử</button>
</section>
<section id="menu-khay"><h2>Menu và khay</h2>
  <p id="vung-menu" title="Nhấp chuột phải để mở menu">Nhấp chuột phải vào đây để mở menu của trang.</p>
  <button id="mk-thanh">Gắn thanh menu</button> <button id="mk-mac-dinh">Thanh menu mặc định</button>
  <button id="mk-khay">Hiện biểu tượng khay</button> <button id="mk-bo-khay">Bỏ biểu tượng khay</button>
  <p id="mk-ket-qua"></p>
</section>
<section><h2>Sự kiện</h2><ol id="su-kien"></ol></section>
<section><h2>Khung của nguồn khác</h2><iframe id="khung" title="khung"></iframe></section>
<script>
'use strict';
const K = window.kestrova;
const $ = (id) => document.getElementById(id);
let nutDaLuu = '';

// A second window of the app may show this page too, as "?trang=phu".
const TRANG_NAY = new URLSearchParams(location.search).get('trang') || 'chinh';
function ghi(muc) {
  muc.trang = TRANG_NAY;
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
  } else if (v.hanh_dong === 'bam' || v.hanh_dong === 'doc') {
    // A user's click on, or a look at, an element of this page.
    const el = document.querySelector(v.chon);
    if (el && v.hanh_dong === 'bam') el.click();
    await ghi({loai: 'hanh-dong', ten: v.hanh_dong, 'gia-tri': el ? el.textContent : null, id: v.id});
  } else if (v.hanh_dong === 'do') {
    // Where an element's centre is in the window's client area, after scrolling it into view.
    const el = document.querySelector(v.chon);
    el.scrollIntoView({block: 'center'});
    const r = el.getBoundingClientRect();
    await ghi({loai: 'vi-tri', ten: v.chon, 'gia-tri': [Math.round(r.left + 20), Math.round(r.top + r.height / 2)], id: v.id});
  } else if (v.hanh_dong === 'nghe') {
    // Events the page had not listened to before, such as its own emits.
    if (K) K.nghe(v.ten, (p) => suKien(v.ten, p));
    await ghi({loai: 'hanh-dong', ten: 'nghe', 'gia-tri': v.ten, id: v.id});
  } else {
    hoi(v.ten, v.doiSo, v.id);
  }
}
async function layViec() {
  try {
    const r = await fetch('/api/viec?trang=' + encodeURIComponent(TRANG_NAY), {cache: 'no-store'});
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
    // The server learns the token first: the runner's first call must not be refused.
    await fetch('/api/may-chay/dang-ky', {method: 'POST', body: JSON.stringify({nut: doiSo.nut, token: doiSo.token})});
    await goi('luu_may', doiSo);
    $('ket-qua-luu').textContent = 'đã lưu'; $('ket-qua-luu').className = 'tot';
  } catch (e) {
    $('ket-qua-luu').textContent = 'lỗi: ' + chu(e); $('ket-qua-luu').className = 'xau';
  }
  hoi('xem_may'); hoi('may_chay_song');
});
const TEN_TRANG_THAI = {'dang-mo': 'đang mở…', mo: 'đang mở', 'dang-dong': 'đang đóng…', dong: 'đã đóng'};
const LY_DO = {'yeu-cau': 'theo yêu cầu', 'tu-thoat': 'tự thoát', 'may-chay-dung': 'máy chạy dừng', 'loi-mo': 'lỗi khi mở'};
function oBang(tr, chu, lop) {
  const td = document.createElement('td');
  td.textContent = chu;
  if (lop) td.className = lop;
  tr.append(td);
  return td;
}
async function theoKetQua(id, viec) {
  $('ket-qua-ho-so').textContent = viec + ': đã gửi (' + id + ')…';
  $('ket-qua-ho-so').className = '';
  for (let i = 0; i < 150; i++) {
    const r = await fetch('/api/may-chay/ket-qua?id=' + encodeURIComponent(id), {cache: 'no-store'});
    if (r.ok) {
      const kq = await r.json();
      $('ket-qua-ho-so').textContent = viec + ': ' + (kq.ok ? 'xong' : 'lỗi: ' + kq.loi);
      $('ket-qua-ho-so').className = kq.ok ? 'tot' : 'xau';
      return;
    }
    await new Promise((res) => setTimeout(res, 200));
  }
}
async function lenhHoSo(id, lam) {
  const r = await fetch('/api/ho-so/' + encodeURIComponent(id) + '/' + lam, {method: 'POST', body: '{}'});
  const d = await r.json();
  if (!r.ok) { $('ket-qua-ho-so').textContent = 'lỗi: ' + d.loi; $('ket-qua-ho-so').className = 'xau'; return; }
  theoKetQua(d.id, ({mo: 'mở', dong: 'đóng', xoa: 'xóa'}[lam] || lam) + ' ' + id);
}
async function veHoSo() {
  try {
    const d = await (await fetch('/api/ho-so', {cache: 'no-store'})).json();
    const than = $('bang-ho-so').tBodies[0];
    than.textContent = '';
    for (const h of d.ho_so) {
      const t = h.trang_thai || {};
      const tr = document.createElement('tr');
      tr.dataset.id = h.id;
      oBang(tr, h.ten);
      oBang(tr, h.id, 'dt');
      const tt = (TEN_TRANG_THAI[t.trang_thai] || t.trang_thai) + (t.trang_thai === 'dong' && t.ly_do
        ? ' (' + (LY_DO[t.ly_do] || t.ly_do) + (t.chi_tiet ? ', ' + t.chi_tiet : '') + ')' : '');
      oBang(tr, tt, t.trang_thai === 'mo' ? 'tot' : '').dataset.trangThai = t.trang_thai;
      oBang(tr, t.devtools || '', 'dt');
      const nut = oBang(tr, '');
      for (const [lam, chu] of [['mo', 'Mở'], ['dong', 'Đóng'], ['xoa', 'Xóa dữ liệu']]) {
        const b = document.createElement('button');
        b.textContent = chu;
        b.dataset.lam = lam;
        b.onclick = () => lenhHoSo(h.id, lam);
        nut.append(b, ' ');
      }
      than.append(tr);
    }
  } catch (e) {}
}
$('tao-ho-so').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const f = ev.target;
  await fetch('/api/ho-so', {method: 'POST', body: JSON.stringify({ten: f.ten.value, dia_chi: f.dia_chi.value, proxy: f.proxy.value})});
  f.reset();
  veHoSo();
});
// The window modules: a title strip of the page's own that drags the window, and its state.
const W = (ten, doiSo) => K.goi('plugin:window|' + ten, doiSo);
async function xemCuaSo() {
  if (!K) return;
  try {
    const [k, v, t, to, tap, mh] = await Promise.all([W('inner_size'), W('outer_position'), W('title'),
      W('is_maximized'), W('is_focused'), W('current_monitor')]);
    $('cs-kich-thuoc').textContent = k.width + ' × ' + k.height;
    $('cs-vi-tri').textContent = v.x + ', ' + v.y;
    $('cs-tieu-de').textContent = t;
    $('cs-trang-thai').textContent = (to ? 'phóng to' : 'thường') + (tap ? ' · đang dùng' : '');
    $('cs-man-hinh').textContent = mh ? mh.name + ' ' + mh.size.width + ' × ' + mh.size.height : '(không rõ)';
  } catch (e) { $('cs-trang-thai').textContent = 'lỗi: ' + chu(e); }
}
$('thanh-keo').addEventListener('mousedown', (e) => {
  if (K && e.button === 0 && e.detail === 1) K.goi('plugin:window|start_dragging').catch(() => {});
});
$('thanh-keo').addEventListener('dblclick', () => { if (K) W('internal_toggle_maximize').catch(() => {}); });
$('cs-xem').onclick = xemCuaSo;
$('cs-phong-to').onclick = () => K && W('internal_toggle_maximize').then(() => setTimeout(xemCuaSo, 300));
$('cs-phat').onclick = () => K && K.goi('plugin:event|emit', {event: 'thu-trang', payload: {luc: Date.now()}});
// Menus and the tray icon: built by the page through the shell's modules.
const MN = (ten, doiSo) => K.goi('plugin:menu|' + ten, doiSo);
async function taoMenu() {
  const muc = async (kind, o) => (await MN('new', Object.assign({kind}, o))).rid;
  const con = await muc('Submenu', {text: 'Hồ sơ', items: [await muc('MenuItem', {id: 'ho-so-moi', text: 'Tạo hồ sơ mới'}),
                                                          await muc('MenuItem', {id: 'dong-tat-ca', text: 'Đóng tất cả'})]});
  return muc('Menu', {items: [
    await muc('MenuItem', {id: 'lam-moi', text: 'Làm mới trang', accelerator: 'CmdOrCtrl+Shift+R'}),
    await muc('Check', {id: 'luon-tren-cung', text: 'Luôn hiện trên cùng'}),
    await muc('Predefined', {item: 'separator'}), con,
    await muc('Predefined', {item: 'copy'})]});
}
const ketQuaMK = (t, tot) => { $('mk-ket-qua').textContent = t; $('mk-ket-qua').className = tot ? 'tot' : 'xau'; };
let menuTrang = null, khay = null;
$('vung-menu').addEventListener('contextmenu', async (e) => {
  if (!K) return;
  e.preventDefault();
  try {
    menuTrang = menuTrang || await taoMenu();
    await MN('popup', {rid: menuTrang});
  } catch (err) { ketQuaMK('menu: ' + chu(err), false); }
});
$('mk-thanh').onclick = async () => {
  try { await MN('set_as_window_menu', {rid: await taoMenu()}); ketQuaMK('đã gắn thanh menu', true); }
  catch (err) { ketQuaMK('thanh menu: ' + chu(err), false); }
};
$('mk-mac-dinh').onclick = async () => {
  try { await MN('set_as_window_menu', {rid: (await MN('create_default')).rid}); ketQuaMK('đã gắn thanh menu mặc định', true); }
  catch (err) { ketQuaMK('thanh menu: ' + chu(err), false); }
};
// A 16 × 16 icon drawn here: a green disc.
function anhKhay() {
  const rgba = [];
  for (let y = 0; y < 16; y++) for (let x = 0; x < 16; x++) {
    const trong = (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 56;
    rgba.push(26, 190, 23, trong ? 255 : 0);
  }
  return K.goi('plugin:image|new', {rgba, width: 16, height: 16});
}
$('mk-khay').onclick = async () => {
  try {
    if (!khay) khay = await K.goi('plugin:tray|new', {id: 'kestrova', icon: await anhKhay(), menu: await taoMenu(),
                                                     tooltip: 'Kestrova: máy chạy', title: 'Kestrova'});
    else await K.goi('plugin:tray|set_visible', {rid: khay.rid, visible: true});
    ketQuaMK('biểu tượng khay: ' + khay.id, true);
  } catch (err) { ketQuaMK('khay: ' + chu(err), false); }
};
$('mk-bo-khay').onclick = async () => {
  if (!khay) return;
  try { await K.goi('plugin:tray|remove_by_id', {id: khay.id}); khay = null; ketQuaMK('đã bỏ biểu tượng khay', true); }
  catch (err) { ketQuaMK('khay: ' + chu(err), false); }
};
$('hoi-may').onclick = () => { hoi('ten_may'); hoi('dau_may'); };
$('hoi-song').onclick = () => hoi('may_chay_song');
$('xem-cap-nhat').onclick = () => hoi('cap_nhat_xem');
$('khoi-dong-lai').onclick = () => hoi('khoi_dong_lai');

(async () => {
  $('cau').textContent = K ? 'có' : 'không (trang mở ngoài ứng dụng)';
  if (K) for (const ten of ['may-chay-doi', 'cap-nhat-san', 'deep-link://new-url', 'thu-trang', 'menu://activated', 'tray://click']) K.nghe(ten, (p) => suKien(ten, p));
  if (K) window.addEventListener('resize', () => { clearTimeout(window.__cs); window.__cs = setTimeout(xemCuaSo, 300); });
  const khac = location.hostname === 'localhost' ? '127.0.0.1' : 'localhost';
  $('khung').src = location.protocol + '//' + khac + ':' + location.port + '/khung';
  await ghi({loai: 'tai-trang', ten: location.href,
             'gia-tri': {kestrova: !!K, goi: typeof (K && K.goi), nghe: typeof (K && K.nghe)}});
  for (const ten of ['ten_may', 'dau_may', 'xem_may', 'may_chay_song', 'cap_nhat_xem']) await hoi(ten, undefined, 'tu-dong');
  layViec();
  xemCuaSo();
  ketNoi(); setInterval(ketNoi, 1000);
  veHoSo(); setInterval(veHoSo, 1000);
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
  } else if (v.hanh_dong === 'fetch-het') {
    // Many raw calls in one job: what each answered, in order.
    const ra = [];
    for (const url of v.urls) {
      try {
        const r = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
        ra.push({url, status: r.status, body: await r.text()});
      } catch (e) { ra.push({url, loi: String(e)}); }
    }
    await ghi({loai: 'fetch-het', ten: 'fetch-het', 'gia-tri': ra, cach: 'tho', id: v.id});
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
        if not self.im_lang and not self.path.startswith(("/api/viec", "/api/nhat-ky", "/api/may-chay", "/api/ho-so")):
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
        if duong == "/api/ho-so":
            with tt.lock:
                nut = tt.token_biet[0] if tt.token_biet else None
                return self._json({"nut": nut, "gioi_han": tt.may.gioi_han, "ho_so": tt.may.bang_ho_so(nut)})
        if duong == "/api/may-chay/ket-qua":
            with tt.lock:
                if "id" in hoi:
                    kq = tt.may.ket_qua.get(hoi["id"][0])
                    return self._json(kq) if kq else self._json({"loi": "chua co"}, 404)
                return self._json(dict(tt.may.ket_qua))
        if duong == "/api/thu/cap-nhat":
            with tt.lock:
                return self._json({"mode": tt.che_do, "cho": tt.cho, "tai_giay": tt.tai_giay,
                                   "releases": tt.releases, "yeu_cau": list(tt.yeu_cau_cap_nhat),
                                   "tai": list(tt.tai), "che_do_co": MO_TA_CHE_DO})
        if duong == "/thu/cookie":
            return self._thu_cookie(hoi)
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
        if duong == "/api/may-chay/viec":
            return self._viec_may(than)
        if duong == "/api/may-chay/ket-qua":
            return self._ket_qua_may(than)
        if duong == "/api/may-chay/giao":
            with tt.lock:
                nut = than.get("nut") or (tt.token_biet[0] if tt.token_biet else "")
                return self._json({"id": tt.may.giao(nut, than.get("viec"), not than.get("giu_nguyen"))})
        if duong == "/api/ho-so":
            with tt.lock:
                return self._json(tt.may.tao_ho_so(than))
        if duong.startswith("/api/ho-so/"):
            return self._viec_ho_so(duong, than)
        if duong == "/api/thu/may-chay":
            with tt.lock:
                if "gioi_han" in than:
                    tt.may.gioi_han = than["gioi_han"]
                if "tra_ma" in than:
                    tt.may.tra_ma = than["tra_ma"]
                return self._json({"gioi_han": tt.may.gioi_han, "tra_ma": tt.may.tra_ma,
                                   "so_lan_hoi": tt.may.so_lan_hoi})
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
            elif duong == "/api/may-chay/ket-qua":
                tt.may.ket_qua.clear()
            else:
                return self._json({"loi": "khong co"}, 404)
        self._json({"ok": True})

    def _thu_cookie(self, hoi):
        """For profile tests: logs the cookies a browser sent under the label
        ?nhan=, and sets kv=<dat> for a day when ?dat= is given."""
        nhan = hoi.get("nhan", [""])[0]
        self.tt.them_nhat_ky({"loai": "cookie", "ten": nhan, "gia-tri": self.headers.get("Cookie") or "",
                              "trang": "ho-so"})
        dau = {}
        if "dat" in hoi:
            dau["Set-Cookie"] = "kv=%s; Max-Age=86400; Path=/" % urllib.parse.quote(hoi["dat"][0])
        self._gui(200, ("<!doctype html><title>cookie</title><p>%s</p>" % nhan).encode(), "text/html", dau)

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
                           "token_khop": khop, "co_token": token is not None,
                           "ho_so": than.get("ho_so"), "ket_thuc": bool(than.get("ket_thuc"))})
            del tt.bao[:-500]
            if khop:
                tt.may.nhan_bao(str(than.get("nut")), than)
        self._json({"ok": khop}, 200 if khop else 401)

    def _xac_thuc(self):
        """True when the caller's Bearer token is the saved one; otherwise the
        refusal has been sent. The token is compared, never stored or echoed."""
        tt = self.tt
        xac = self.headers.get("Authorization") or ""
        token = xac[len("Bearer "):] if xac.startswith("Bearer ") else None
        with tt.lock:
            tt.may.so_lan_hoi += 1
            ep = tt.may.tra_ma
            khop = token is not None and tt.token_biet is not None and token == tt.token_biet[1]
        if ep:
            self._json({"loi": "ma ep buoc"} if ep != 200 else "khong phai doi tuong", ep)
            return False
        if not khop:
            self._json({"loi": "token khong hop le"}, 401)
            return False
        return True

    def _viec_may(self, than):
        if not self._xac_thuc():
            return
        tt = self.tt
        nut = str(than.get("nut") or "")
        cho = than.get("cho") if isinstance(than.get("cho"), (int, float)) else 0
        with tt.lock:
            viec = tt.may.lay(nut, cho)
            gioi_han = tt.may.gioi_han
        self._json({"viec": viec, "gioi_han": gioi_han})

    def _ket_qua_may(self, than):
        if not self._xac_thuc():
            return
        with self.tt.lock:
            self.tt.may.nhan_ket_qua(str(than.get("nut") or ""), than)
        self._json({"ok": True})

    def _viec_ho_so(self, duong, than):
        tt = self.tt
        phan = duong.split("/")
        if len(phan) != 5 or phan[4] not in ("mo", "dong", "xoa"):
            return self._json({"loi": "can /api/ho-so/<id>/<mo|dong|xoa>"}, 404)
        hid, lam = urllib.parse.unquote(phan[3]), phan[4]
        with tt.lock:
            nut = than.get("nut") or (tt.token_biet[0] if tt.token_biet else None)
            if not nut:
                return self._json({"loi": "may nay chua cau hinh nut"}, 409)
            viec = {"loai": lam, "ho_so": hid}
            ho = tt.may.ho_so.get(hid, {})
            if lam == "mo":
                for k in ("dia_chi", "proxy", "ngon_ngu", "kich_thuoc", "user_agent", "an"):
                    if k in ho:
                        viec[k] = ho[k]
            return self._json({"id": tt.may.giao(nut, viec)})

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

'use strict';
// The local door (docs/local-api.md): a small JSON API on 127.0.0.1 for the
// scripts of this machine's user, to list, open and close profiles and move
// their cookies. The port and a fresh 256-bit token go to
// KV_HOME/cua-cuc-bo.json (owner-only); every request must carry the token.
// A web page must never reach it: a request with an Origin header, or with a
// Host other than our own loopback address and port (DNS rebinding), is
// refused before the token is looked at; no CORS header is ever sent, so no
// preflight can succeed. The central server keeps its authority: an open or
// a cookie import is first asked of it, and it answers the options to use.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { ChoXacThuc } = require('./cho-xac-thuc');
const { kiemTraViec, kiemTraIdHoSo } = require('./viec');
const { ghiTepTronVen } = require('./giao-thuc');
const { LoiCookie } = require('./cookie');

const TEP = 'cua-cuc-bo.json';
const PHIEN_BAN_API = 1;
// The same bounds as the runner's other doors: a head of 16 KiB, read within
// the deadline of a connection that has not shown its secret.
const DAU_TOI_DA = 16 * 1024;
const HAN_DAU_MS = 10000;
// A cookie import's body (the import's own caps are lower, see cookie.js).
const THAN_TOI_DA = 16 * 1024 * 1024;
const HAN_YEU_CAU_MS = 120000;
// Connections that did show the token, kept open between requests.
const KET_NOI_TOI_DA = 256;

const TU_CHOI = 'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n';

class LoiCua extends Error {
  constructor(ma, loi) {
    super(loi);
    this.ma = ma;
  }
}

// Compared as digests: equal length, constant time, whatever was sent.
function bangNhauBiMat(a, b) {
  const x = crypto.createHash('sha256').update(a).digest();
  const y = crypto.createHash('sha256').update(b).digest();
  return crypto.timingSafeEqual(x, y);
}

function docThan(yc) {
  return new Promise((resolve, reject) => {
    const phan = [];
    let co = 0;
    yc.on('data', (d) => {
      co += d.length;
      if (co > THAN_TOI_DA) {
        reject(new LoiCua(413, `than yeu cau qua ${THAN_TOI_DA} byte`));
        yc.destroy();
        return;
      }
      phan.push(d);
    });
    yc.on('end', () => resolve(Buffer.concat(phan).toString('utf8')));
    yc.on('error', reject);
  });
}

function docJson(than) {
  if (than === '') return {};
  let d;
  try {
    d = JSON.parse(than);
  } catch {
    throw new LoiCua(400, 'than yeu cau khong phai JSON');
  }
  if (!d || typeof d !== 'object' || Array.isArray(d)) throw new LoiCua(400, 'than yeu cau phai la doi tuong JSON');
  return d;
}

class CuaCucBo {
  // quanLy: the profiles (ho-so.js); hoiTrungTam(lam, hoSo, yeuCau) resolves
  // with the central's { tuy_chon } or rejects with its refusal.
  constructor({ quanLy, hoiTrungTam, home, phienBan = '' }) {
    this.quanLy = quanLy;
    this.hoiTrungTam = hoiTrungTam;
    this.tep = path.join(home, TEP);
    this.phienBan = phienBan;
    this.token = crypto.randomBytes(32).toString('hex');
    this.cong = 0;
    this.may = null;
    this.cho = new ChoXacThuc({ han: HAN_DAU_MS });
    this.soViec = 0;
  }

  mo() {
    const may = http.createServer({ maxHeaderSize: DAU_TOI_DA, headersTimeout: HAN_DAU_MS,
      requestTimeout: HAN_YEU_CAU_MS, keepAliveTimeout: 5000 }, (yc, tl) => this.xuLy(yc, tl));
    this.may = may;
    may.maxConnections = KET_NOI_TOI_DA + 128;
    // Until a request shows the token, a connection is held in number and in
    // time with those of the runner's other doors.
    may.on('connection', (sock) => {
      sock.on('error', () => sock.destroy());
      this.cho.them(sock);
    });
    // No WebSocket, and nothing else that upgrades, is spoken here.
    may.on('upgrade', (yc, sock) => {
      sock.on('error', () => {});
      sock.end(TU_CHOI);
    });
    may.on('clientError', (e, sock) => {
      if (sock.writable) sock.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      else sock.destroy();
    });
    return new Promise((resolve, reject) => {
      may.once('error', reject);
      may.listen(0, '127.0.0.1', () => {
        may.off('error', reject);
        this.cong = may.address().port;
        this.hostHopLe = new Set([`127.0.0.1:${this.cong}`, `localhost:${this.cong}`]);
        try {
          fs.mkdirSync(path.dirname(this.tep), { recursive: true, mode: 0o700 });
          ghiTepTronVen(this.tep, `${JSON.stringify({ cong: this.cong, token: this.token, pid: process.pid })}\n`);
        } catch (e) {
          // No file, no door: nobody could use it.
          this.dong();
          reject(e);
          return;
        }
        resolve({ cong: this.cong });
      });
    });
  }

  // The file goes first: no script reads an address that is closing.
  dong() {
    this.xoaTep();
    if (this.may) {
      this.cho.dong();
      this.may.close();
      this.may.closeAllConnections();
      this.may = null;
    }
  }

  // Only our own file: another runner that started since keeps its own.
  xoaTep() {
    try {
      const d = JSON.parse(fs.readFileSync(this.tep, 'utf8'));
      if (d && d.token === this.token) fs.rmSync(this.tep, { force: true });
    } catch {
      // gone already
    }
  }

  // Who may ask, before anything is read: no page (Origin), no other name
  // for this address (Host), and then the token.
  cuaVao(yc) {
    if (yc.headers.origin !== undefined) throw new LoiCua(403, 'yeu cau tu trang web bi tu choi');
    if (!this.hostHopLe.has(String(yc.headers.host || '').toLowerCase())) throw new LoiCua(403, 'Host khong hop le');
    const xac = yc.headers.authorization || '';
    const gui = xac.startsWith('Bearer ') ? xac.slice(7) : '';
    if (!bangNhauBiMat(gui, this.token)) throw new LoiCua(401, 'token khong hop le');
  }

  async xuLy(yc, tl) {
    let ma = 200;
    let ra;
    try {
      this.cuaVao(yc);
      this.cho.xong(yc.socket);
      ra = await this.dinhTuyen(yc);
    } catch (e) {
      ma = e instanceof LoiCua ? e.ma : e instanceof LoiCookie ? 400 : 409;
      ra = { loi: e && e.message ? String(e.message).slice(0, 500) : 'loi khong ro' };
    }
    if (tl.destroyed) return;
    const than = `${JSON.stringify(ra)}\n`;
    const dau = { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff',
      'Content-Length': Buffer.byteLength(than) };
    // A refused request's body is not read: its connection ends with the answer.
    if (ma === 401 || ma === 403 || ma === 413) dau.Connection = 'close';
    tl.writeHead(ma, dau);
    tl.end(than);
  }

  async dinhTuyen(yc) {
    const u = new URL(yc.url, 'http://x');
    const phan = u.pathname.split('/').filter(Boolean);
    const { method } = yc;
    const chiGet = () => { if (method !== 'GET') throw new LoiCua(405, 'chi GET'); };
    const chiPost = () => { if (method !== 'POST') throw new LoiCua(405, 'chi POST'); };
    if (phan[0] !== 'v1') throw new LoiCua(404, 'khong co duong nay');
    if (phan.length === 2 && phan[1] === 'phien-ban') {
      chiGet();
      return { ung_dung: 'kestrova-may-chay', phien_ban: this.phienBan, api: PHIEN_BAN_API };
    }
    if (phan.length === 2 && phan[1] === 'ho-so') {
      chiGet();
      return { ho_so: this.quanLy.lietKe(), gioi_han: this.quanLy.gioiHan };
    }
    if (phan.length !== 4 || phan[1] !== 'ho-so') throw new LoiCua(404, 'khong co duong nay');
    const id = phan[2];
    const loiId = kiemTraIdHoSo(id);
    if (loiId) throw new LoiCua(400, loiId);
    switch (phan[3]) {
      case 'mo': {
        chiPost();
        return this.moHoSo(id, docJson(await docThan(yc)));
      }
      case 'dong':
        chiPost();
        await docThan(yc);
        return this.quanLy.dong(id);
      case 'cookie':
        if (method === 'GET') {
          return this.xuatCookie(id, u.searchParams);
        }
        chiPost();
        return this.nhapCookie(id, docJson(await docThan(yc)));
      default:
        throw new LoiCua(404, 'khong co duong nay');
    }
  }

  // A job as the central would give it, checked the same way.
  kiem(viec) {
    const { viec: v, loi } = kiemTraViec({ id: `cuc-bo-${++this.soViec}`, ...viec });
    if (loi) throw new LoiCua(400, loi);
    return v;
  }

  async viec(tho, tuyChon = {}) {
    const v = this.kiem(tho);
    return this.quanLy.lamCookie(v.ho_so, v.loai, v.tuy_chon, tuyChon);
  }

  // The script's options are checked as a job's, then the central says
  // which to use: what it answers for a field stands, and the profile's
  // identity (proxy, sync, language, agent, zone, place) comes from it alone.
  async moHoSo(id, yeuCau) {
    this.kiem({ ...yeuCau, loai: 'mo', ho_so: id });
    const { tuy_chon: tc } = await this.hoiTrungTam('mo', id, yeuCau);
    const tuyChon = { ...yeuCau };
    for (const k of DO_TRUNG_TAM) delete tuyChon[k];
    for (const k of TRUONG_MO) if (Object.prototype.hasOwnProperty.call(tc, k)) tuyChon[k] = tc[k];
    const v = this.kiem({ ...tuyChon, loai: 'mo', ho_so: id });
    return this.quanLy.mo(id, v.tuy_chon, { cucBo: true });
  }

  // Export asks nothing of the central for an open profile; a closed one
  // is opened for it, which the central decides like any open.
  async xuatCookie(id, hoi) {
    const tho = { loai: 'xuat_cookie', ho_so: id, dinh_dang: hoi.get('dinh_dang') || 'json' };
    if (hoi.has('ten_mien')) tho.ten_mien = hoi.get('ten_mien');
    this.kiem(tho);
    const r = this.quanLy.ho.get(id);
    if (!r || r.trang_thai !== 'mo') {
      const { tuy_chon: tc } = await this.hoiTrungTam('xuat_cookie', id, {});
      if (tc.dong_bo === true) tho.dong_bo = true;
    }
    return this.viec(tho, { cucBo: true });
  }

  async nhapCookie(id, yeuCau) {
    const tho = { ...yeuCau, loai: 'nhap_cookie', ho_so: id };
    delete tho.dong_bo;
    this.kiem(tho);
    const { tuy_chon: tc } = await this.hoiTrungTam('nhap_cookie', id, {});
    if (tc.dong_bo === true) tho.dong_bo = true;
    return this.viec(tho, { cucBo: true });
  }
}

// An open's fields; those the central alone decides for a local open.
const TRUONG_MO = ['dia_chi', 'proxy', 'ngon_ngu', 'kich_thuoc', 'user_agent', 'an', 'dong_bo', 'mui_gio', 'vi_tri'];
const DO_TRUNG_TAM = ['proxy', 'dong_bo', 'ngon_ngu', 'user_agent', 'mui_gio', 'vi_tri'];

module.exports = { CuaCucBo, LoiCua, TEP, DO_TRUNG_TAM, bangNhauBiMat };

'use strict';
// One profile's DevTools gateway: a WebSocket endpoint on 127.0.0.1 whose
// path carries a secret of 256 bits, in front of the browser's DevTools pipe
// (cdp.js). It serves when the runner runs without the native relay
// (cua-devtools.js, kv-cua-devtools), which does the same job in the bundle;
// the two keep the same behaviour towards clients. Only whoever holds the address gets in: every other path,
// discovery URLs included, answers a bare 404, so the port alone tells
// another local user nothing.
//
// Clients share the one pipe. Each gets a browser session of its own
// (Target.attachToBrowserTarget), so what it sets up (target discovery,
// auto-attach, its sessions and their events) is its own, as with a
// connection of its own: its messages without sessionId go to that session,
// answers come back under the client's own ids, and a session id is honoured
// only for the client that attached it.

const crypto = require('node:crypto');
const net = require('node:net');
const WebSocket = require('ws');
const { ChoXacThuc, GomDau } = require('./cho-xac-thuc');

const DUONG_GOC = '/devtools/browser/';
const KHONG_CO = 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n';
// Commands that name a session in their parameters rather than in sessionId.
const LENH_CO_PHIEN = new Set(['Target.detachFromTarget', 'Target.sendMessageToTarget']);

const DAU_TOI_DA = 16 * 1024;
// A client message in memory at most (the relay holds the same).
const TIN_TOI_DA = 64 * 1024 * 1024;

function bangNhau(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

const catTrang = (s) => s.replace(/^[ \t]+|[ \t]+$/g, '');
const coThe = (v, the) => v.split(',').some((x) => catTrang(x).toLowerCase() === the);

// The WebSocket key of a request head (latin1, up to its blank line) that is
// a proper upgrade to exactly `duong`; null for anything else, which gets
// KHONG_CO. The same rules as the native relay's, so both answer alike.
function khoaBatTay(dau, duong) {
  if (dau.length > DAU_TOI_DA || !dau.endsWith('\r\n\r\n')) return null;
  const [dongDau, ...tieuDe] = dau.slice(0, -4).split('\r\n');
  if (!dongDau.startsWith('GET ')) return null;
  const cach = dongDau.indexOf(' ', 4);
  if (cach < 0 || dongDau.slice(cach) !== ' HTTP/1.1') return null;
  const dungDuong = bangNhau(dongDau.slice(4, cach), duong);
  const ten = new Map();
  for (const d of tieuDe) {
    const i = d.indexOf(':');
    if (i <= 0) return null;
    const k = d.slice(0, i).toLowerCase();
    if (/[ \t]/.test(k)) return null;
    const v = catTrang(d.slice(i + 1));
    if (k === 'sec-websocket-key' || k === 'sec-websocket-version' || k === 'upgrade') {
      if (ten.has(k)) return null;
      ten.set(k, v);
    } else if (k === 'connection' && coThe(v, 'upgrade')) {
      ten.set(k, v);
    }
  }
  const khoa = ten.get('sec-websocket-key') || '';
  if (!dungDuong || !coThe(ten.get('upgrade') || '', 'websocket') || !coThe(ten.get('connection') || '', 'upgrade')
      || ten.get('sec-websocket-version') !== '13' || !/^[A-Za-z0-9+/]{22}==$/.test(khoa)) {
    return null;
  }
  return khoa;
}

class KhachDevTools {
  constructor(cong, ws) {
    this.cong = cong;
    this.ws = ws;
    this.phienGoc = null;  // the client's own browser session
    this.phien = new Set(); // every session id it attached (phienGoc included)
    this.hang = [];         // messages that came before phienGoc was known
    this.daDong = false;
  }

  gui(o) {
    if (this.daDong || this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(typeof o === 'string' ? o : JSON.stringify(o));
  }

  nhan(du) {
    if (this.phienGoc === null) {
      this.hang.push(du);
      return;
    }
    let m;
    try {
      m = JSON.parse(du.toString());
    } catch {
      this.gui({ error: { code: -32700, message: 'Message must be a valid JSON' } });
      return;
    }
    if (!m || typeof m !== 'object' || !Number.isInteger(m.id) || typeof m.method !== 'string') {
      this.gui({ id: m && Number.isInteger(m.id) ? m.id : 0, error: { code: -32600, message: 'Message must have integer id and string method' } });
      return;
    }
    const tra = (o) => {
      if (m.sessionId !== undefined) o.sessionId = m.sessionId;
      this.gui(o);
    };
    const khongThay = () => tra({ id: m.id, error: { code: -32001, message: 'Session with given id not found.' } });
    if (m.sessionId !== undefined && !this.phien.has(m.sessionId)) return khongThay();
    if (LENH_CO_PHIEN.has(m.method) && m.params && m.params.sessionId !== undefined
        && !this.phien.has(m.params.sessionId)) {
      return khongThay();
    }
    const phien = m.sessionId === undefined ? this.phienGoc : m.sessionId;
    const ok = this.cong.cdp.guiTho(m.method, m.params, phien, (tl, tin) => {
      // The common answer passes as text with only its id swapped (and the
      // client's browser session taken off); Target answers, errors and
      // anything unexpected take the parsed path.
      if (!tl && !m.method.startsWith('Target.')) {
        const nhanh = this.traNhanh(m, phien, tin);
        if (nhanh !== null) return this.gui(nhanh);
      }
      if (!tl) {
        try {
          tl = JSON.parse(tin);
        } catch {
          tl = { error: { code: -32603, message: 'Invalid answer' } };
        }
      }
      if (tl.error) return tra({ id: m.id, error: tl.error });
      const kq = tl.result || {};
      // A session the client attached itself (attachToTarget, attachToBrowserTarget).
      if (m.method.startsWith('Target.') && typeof kq.sessionId === 'string') this.nhanPhien(kq.sessionId);
      tra({ id: m.id, result: kq });
    });
    if (!ok) khongThay();
  }

  traNhanh(m, phien, tin) {
    const dau = /^\{"id":\d+,"result":/.exec(tin);
    if (!dau) return null;
    let than = tin.slice(dau[0].length - '"result":'.length);
    if (m.sessionId === undefined) {
      const duoi = `,"sessionId":${JSON.stringify(phien)}}`;
      if (!than.endsWith(duoi)) return null;
      than = `${than.slice(0, -duoi.length)}}`;
    } else if (!than.endsWith(`,"sessionId":${JSON.stringify(m.sessionId)}}`)) {
      return null;
    }
    return `{"id":${m.id},${than}`;
  }

  nhanPhien(id) {
    this.phien.add(id);
    this.cong.chuPhien.set(id, this);
  }

  boPhien(id) {
    this.phien.delete(id);
    if (this.cong.chuPhien.get(id) === this) this.cong.chuPhien.delete(id);
  }

  batDau(phienGoc) {
    this.phienGoc = phienGoc;
    this.nhanPhien(phienGoc);
    const hang = this.hang;
    this.hang = [];
    for (const du of hang) this.nhan(du);
  }

  dong() {
    if (this.daDong) return;
    this.daDong = true;
    for (const id of this.phien) {
      if (this.cong.chuPhien.get(id) === this) this.cong.chuPhien.delete(id);
    }
    // Its own browser session goes, and with it what that session attached.
    if (this.phienGoc) this.cong.cdp.send('Target.detachFromTarget', { sessionId: this.phienGoc }).catch(() => {});
    this.phien.clear();
  }
}

class CongDevTools {
  constructor(cdp) {
    this.cdp = cdp;
    this.biMat = crypto.randomBytes(32).toString('hex');
    this.duong = `${DUONG_GOC}${this.biMat}`;
    this.chuPhien = new Map(); // session id -> client
    this.khach = new Set();
    this.cong = 0;
    this.diaChi = '';
    this.may = null;
    this.wss = new WebSocket.WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: TIN_TOI_DA });
    this.khiSuKien = (sk, tin) => this.chuyenSuKien(sk, tin);
    cdp.on('su-kien', this.khiSuKien);
  }

  // Listens on a free port of 127.0.0.1; resolves with { cong, devtools }.
  mo() {
    // Until a connection has shown the secret it is held in number and time.
    this.cho = new ChoXacThuc();
    this.may = net.createServer((sock) => this.khiCo(sock));
    return new Promise((resolve, reject) => {
      this.may.once('error', reject);
      this.may.listen(0, '127.0.0.1', () => {
        this.may.off('error', reject);
        this.cong = this.may.address().port;
        this.diaChi = `ws://127.0.0.1:${this.cong}${this.duong}`;
        resolve({ cong: this.cong, devtools: this.diaChi });
      });
    });
  }

  // A connection's head, read as the relay reads it: anything but the
  // upgrade to our address gets a bare 404, and what follows is read out.
  khiCo(sock) {
    sock.on('error', () => sock.destroy());
    this.cho.them(sock);
    if (sock.destroyed) return;
    const gom = new GomDau();
    const khiData = (d) => {
      const n = gom.them(d);
      if (n === 0 && gom.tong <= DAU_TOI_DA) return;
      sock.off('data', khiData);
      const tat = gom.du;
      const khoa = n > 0 && !this.cdp.daDong ? khoaBatTay(tat.subarray(0, n).toString('latin1'), this.duong) : null;
      if (!khoa) {
        sock.end(KHONG_CO);
        sock.resume();
        return;
      }
      this.cho.xong(sock);
      const yc = { method: 'GET', url: this.duong,
        headers: { upgrade: 'websocket', connection: 'Upgrade', 'sec-websocket-key': khoa, 'sec-websocket-version': '13' } };
      this.wss.handleUpgrade(yc, sock, tat.subarray(n), (ws) => this.noi(ws));
    };
    sock.on('data', khiData);
  }

  noi(ws) {
    const k = new KhachDevTools(this, ws);
    this.khach.add(k);
    ws.on('message', (du) => k.nhan(du));
    ws.on('error', () => {});
    ws.on('close', () => {
      this.khach.delete(k);
      k.dong();
    });
    this.cdp.send('Target.attachToBrowserTarget').then(({ sessionId }) => {
      if (k.daDong) {
        this.cdp.send('Target.detachFromTarget', { sessionId }).catch(() => {});
        return;
      }
      k.batDau(sessionId);
    }, () => ws.terminate());
  }

  chuyenSuKien(sk, tin) {
    if (sk.sessionId === undefined) return; // the runner's own root session
    const k = this.chuPhien.get(sk.sessionId);
    if (!k) return;
    if (sk.method === 'Target.attachedToTarget' && typeof sk.params.sessionId === 'string') {
      k.nhanPhien(sk.params.sessionId);
    }
    if (sk.sessionId === k.phienGoc) k.gui({ method: sk.method, params: sk.params });
    else k.gui(tin);
    if (sk.method === 'Target.detachedFromTarget' && typeof sk.params.sessionId === 'string') {
      k.boPhien(sk.params.sessionId);
    }
  }

  dong() {
    this.cdp.off('su-kien', this.khiSuKien);
    for (const k of this.khach) {
      k.daDong = true;
      k.ws.terminate();
    }
    this.khach.clear();
    this.chuPhien.clear();
    if (this.may) {
      this.cho.dong();
      this.may.close();
    }
  }
}

module.exports = { CongDevTools, khoaBatTay };

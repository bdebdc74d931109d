'use strict';
// The proxy path of a profile. Chromium cannot give a user name and password
// to a SOCKS5 proxy, and whatever it is told on its command line any local
// user can read. So the browser is pointed at a forwarder of ours on
// 127.0.0.1, and the forwarder speaks to the real proxy with its credentials:
// SOCKS5 with user/password (host names resolved on the proxy's side), or an
// HTTP(S) proxy with Proxy-Authorization. The credentials live in this
// process's memory only.
//
// The forwarder is no open proxy for the machine: every request must carry the
// profile's own secret as Basic proxy credentials. The browser learns it only
// through its DevTools connection (it answers our 407 challenge with it), so
// another local process that finds the port gets 407 and nothing else.

const crypto = require('node:crypto');
const net = require('node:net');
const tls = require('node:tls');
const { ChoXacThuc, GomDau, HAN_MS } = require('./cho-xac-thuc');

const DAU_TOI_DA = 64 * 1024;     // one request or answer head
const HAN_KET_NOI_MS = 10000;     // reach the proxy and finish its handshake
const TEN_BI_MAT = 'kv';          // the user name the browser answers with

class LoiProxy extends Error {}

const SCHEME = { 'http:': 'http', 'https:': 'https', 'socks5:': 'socks5', 'socks4:': 'socks4' };
const CONG_MAC_DINH = { http: 80, https: 443 };

// "scheme://[user:password@]host:port" -> { loai, may, cong, ten, matKhau }.
// User and password are percent-decoded. Errors never repeat the input: it
// may hold a password.
function docProxy(v) {
  if (typeof v !== 'string' || v.length > 2048) return { loi: 'proxy phai la chuoi' };
  // One server only: no lists, rules, path or query.
  const m = /^([a-z0-9]+):\/\/(?:([^@/?#\s]*)@)?([A-Za-z0-9.\-[\]:]+)$/.exec(v);
  if (!m) return { loi: 'proxy phai co dang scheme://[ten:mat-khau@]may:cong' };
  const loai = SCHEME[`${m[1]}:`];
  if (!loai) return { loi: 'proxy chi nhan http, https, socks4, socks5' };
  const mc = /:(\d{1,5})$/.exec(m[3]);
  const cong = mc ? Number(mc[1]) : 0;
  if (cong < 1 || cong > 65535) return { loi: 'proxy phai co may va cong' };
  let u;
  try {
    u = new URL(`${m[1]}://${m[3]}`);
  } catch {
    return { loi: 'proxy khong phai URL' };
  }
  if (!u.hostname) return { loi: 'proxy phai co may va cong' };
  const ra = { loai, may: u.hostname.replace(/^\[|\]$/g, ''), cong };
  if (m[2] !== undefined) {
    if (loai === 'socks4') return { loi: 'proxy socks4 khong nhan ten va mat khau' };
    const [tenMa, ...conLai] = m[2].split(':');
    if (conLai.length === 0) return { loi: 'proxy co ten thi phai co mat khau (ten:mat-khau@)' };
    let ten;
    let matKhau;
    try {
      ten = decodeURIComponent(tenMa);
      matKhau = decodeURIComponent(conLai.join(':'));
    } catch {
      return { loi: 'ten hoac mat khau cua proxy ma hoa % sai' };
    }
    if (!ten) return { loi: 'ten cua proxy rong' };
    // SOCKS5 carries each in one length byte.
    if (loai === 'socks5' && (Buffer.byteLength(ten) > 255 || Buffer.byteLength(matKhau) > 255)) {
      return { loi: 'ten va mat khau cua proxy socks5 toi da 255 byte' };
    }
    if (/[\r\n\0]/.test(ten + matKhau)) return { loi: 'ten hoac mat khau cua proxy co ky tu dieu khien' };
    ra.ten = ten;
    ra.matKhau = matKhau;
  }
  return { proxy: ra };
}

const tenMay = (p) => (p.may.includes(':') ? `[${p.may}]` : p.may);

// Reads from a socket until a complete message: `du` is hetDauHttp (an HTTP
// head, of up to toiDa bytes), or a function that returns the length of a
// complete message in a buffer once it holds one (short replies of a proxy's
// handshake: toiDa keeps them short). Resolves with { dau, du } (the message
// and what followed it). `truoc`: bytes already read.
function docDen(sock, du, han, { toiDa = DAU_TOI_DA, truoc } = {}) {
  return new Promise((resolve, reject) => {
    const gom = du === hetDauHttp ? new GomDau() : null;
    let buf = Buffer.alloc(0);
    // Named by whoever knows which proxy it was (loiRo).
    const hen = setTimeout(() => ket(Object.assign(new Error('het thoi gian'), { code: 'ETIMEDOUT' })), han);
    function ket(loi, kq) {
      clearTimeout(hen);
      sock.off('data', khiCo);
      sock.off('error', khiLoi);
      sock.off('close', khiDong);
      if (loi) return reject(loi);
      // What follows waits for whoever reads next (a pipe, a listener).
      sock.pause();
      return resolve(kq);
    }
    function khiCo(d) {
      let n = 0;
      if (gom) {
        n = gom.them(d);
        buf = gom.du;
      } else {
        buf = buf.length ? Buffer.concat([buf, d]) : d;
        try {
          n = du(buf);
        } catch (e) {
          return ket(e);
        }
      }
      if (n > toiDa || (n === 0 && buf.length > toiDa)) return ket(new LoiProxy('tra loi cua proxy qua dai'));
      if (n > 0) return ket(null, { dau: buf.subarray(0, n), du: buf.subarray(n) });
      return undefined;
    }
    const khiLoi = (e) => ket(e);
    const khiDong = () => ket(new LoiProxy('proxy dong ket noi giua chung'));
    sock.on('data', khiCo);
    sock.on('error', khiLoi);
    sock.on('close', khiDong);
    sock.resume();
    if (truoc && truoc.length) khiCo(truoc);
  });
}

const hetDauHttp = (buf) => {
  const i = buf.indexOf('\r\n\r\n');
  return i < 0 ? 0 : i + 4;
};
// A SOCKS reply is at most 4 + 1 + 255 + 2 bytes.
const SOCKS_TOI_DA = 512;

// The first TCP (or TLS, for an https proxy) connection to the proxy.
function noiProxy(p, han) {
  return new Promise((resolve, reject) => {
    const moTa = `${tenMay(p)}:${p.cong}`;
    const tuyChon = { host: p.may, port: p.cong };
    const sock = p.loai === 'https'
      ? tls.connect({ ...tuyChon, servername: net.isIP(p.may) ? undefined : p.may, ALPNProtocols: ['http/1.1'] })
      : net.connect(tuyChon);
    const suKien = p.loai === 'https' ? 'secureConnect' : 'connect';
    const hen = setTimeout(() => {
      sock.destroy();
      reject(new LoiProxy(`khong ket noi duoc proxy ${moTa}: ETIMEDOUT`));
    }, han);
    sock.once(suKien, () => {
      clearTimeout(hen);
      sock.off('error', khiLoi);
      sock.setNoDelay(true);
      resolve(sock);
    });
    function khiLoi(e) {
      clearTimeout(hen);
      sock.destroy();
      reject(new LoiProxy(`khong ket noi duoc proxy ${moTa}: ${e.code || e.message}`));
    }
    sock.once('error', khiLoi);
  });
}

// SOCKS5 method choice and, when we have credentials, the user/password
// sub-negotiation.
async function chaoSocks5(sock, p, han) {
  const coTen = p.ten !== undefined;
  sock.write(Buffer.from(coTen ? [5, 1, 2] : [5, 1, 0]));
  const { dau } = await docDen(sock, (b) => (b.length >= 2 ? 2 : 0), han, { toiDa: SOCKS_TOI_DA });
  if (dau[0] !== 5) throw new LoiProxy('proxy khong noi giao thuc socks5');
  if (dau[1] === 0xff) throw new LoiProxy(coTen ? 'proxy tu choi xac thuc' : 'proxy doi ten va mat khau');
  if (dau[1] === 2 && coTen) {
    const t = Buffer.from(p.ten);
    const m = Buffer.from(p.matKhau);
    sock.write(Buffer.concat([Buffer.from([1, t.length]), t, Buffer.from([m.length]), m]));
    const tl = await docDen(sock, (b) => (b.length >= 2 ? 2 : 0), han, { toiDa: SOCKS_TOI_DA });
    if (tl.dau[1] !== 0) throw new LoiProxy('proxy tu choi xac thuc');
  } else if (dau[1] !== 0) {
    throw new LoiProxy('proxy khong noi giao thuc socks5');
  }
}

const LOI_SOCKS5 = {
  1: 'loi chung', 2: 'luat cua proxy cam', 3: 'mang khong toi duoc', 4: 'may khong toi duoc',
  5: 'bi tu choi', 6: 'het TTL', 7: 'lenh khong ho tro', 8: 'kieu dia chi khong ho tro',
};

// SOCKS5 CONNECT. A host name is sent as a name: the proxy resolves it, so
// the machine's resolver never sees the pages' names.
async function socks5Den(sock, may, cong, han) {
  let diaChi;
  if (net.isIPv4(may)) diaChi = Buffer.from([1, ...may.split('.').map(Number)]);
  else if (net.isIPv6(may)) diaChi = Buffer.concat([Buffer.from([4]), ipv6Byte(may)]);
  else {
    const ten = Buffer.from(may);
    if (ten.length > 255) throw new LoiProxy('ten may dich dai qua');
    diaChi = Buffer.concat([Buffer.from([3, ten.length]), ten]);
  }
  const c = Buffer.alloc(2);
  c.writeUInt16BE(cong);
  sock.write(Buffer.concat([Buffer.from([5, 1, 0]), diaChi, c]));
  const { dau, du } = await docDen(sock, (b) => {
    if (b.length < 5) return 0;
    const dai = { 1: 4, 4: 16, 3: 1 + b[4] }[b[3]];
    if (dai === undefined) throw new LoiProxy('proxy tra loi socks5 sai');
    return b.length >= 4 + dai + 2 ? 4 + dai + 2 : 0;
  }, han, { toiDa: SOCKS_TOI_DA });
  if (dau[0] !== 5) throw new LoiProxy('proxy tra loi socks5 sai');
  if (dau[1] !== 0) throw new LoiProxy(`proxy khong noi duoc toi ${may}:${cong}: ${LOI_SOCKS5[dau[1]] || `ma ${dau[1]}`}`);
  return du;
}

// SOCKS4a: a host name goes to the proxy as a name too.
async function socks4Den(sock, may, cong, han) {
  if (net.isIPv6(may)) throw new LoiProxy('proxy socks4 khong toi duoc dia chi IPv6');
  const dau = Buffer.from([4, 1, cong >> 8, cong & 0xff]);
  const ip = net.isIPv4(may) ? Buffer.from(may.split('.').map(Number)) : Buffer.from([0, 0, 0, 1]);
  const ten = net.isIPv4(may) ? Buffer.alloc(0) : Buffer.concat([Buffer.from(may), Buffer.from([0])]);
  sock.write(Buffer.concat([dau, ip, Buffer.from([0]), ten]));
  const tl = await docDen(sock, (b) => (b.length >= 8 ? 8 : 0), han, { toiDa: SOCKS_TOI_DA });
  if (tl.dau[1] !== 0x5a) throw new LoiProxy(`proxy khong noi duoc toi ${may}:${cong}: ma ${tl.dau[1]}`);
  return tl.du;
}

function ipv6Byte(may) {
  // Expand "::" and read 8 groups.
  const [dau, cuoi = ''] = may.split('::');
  const a = dau ? dau.split(':') : [];
  const b = cuoi ? cuoi.split(':') : [];
  const nhom = may.includes('::') ? [...a, ...Array(8 - a.length - b.length).fill('0'), ...b] : a;
  const ra = Buffer.alloc(16);
  nhom.forEach((h, i) => ra.writeUInt16BE(parseInt(h, 16) || 0, i * 2));
  return ra;
}

function xacThucHttp(p) {
  if (p.ten === undefined) return '';
  return `Proxy-Authorization: Basic ${Buffer.from(`${p.ten}:${p.matKhau}`).toString('base64')}\r\n`;
}

function maTraLoi(dau) {
  const m = /^HTTP\/1\.[01] (\d{3})/.exec(dau.toString('latin1'));
  if (!m) throw new LoiProxy('proxy tra loi khong phai HTTP');
  return Number(m[1]);
}

// Some proxies (tinyproxy) answer wrong credentials with 401; before a
// tunnel exists, that can only be the proxy speaking.
function loiMaHttp(ma, may, cong) {
  if (ma === 407 || ma === 401) return new LoiProxy('proxy tu choi xac thuc');
  return Object.assign(new LoiProxy(`proxy khong noi duoc toi ${may}:${cong}: tra ${ma}`), { ma });
}

const dichHttp = (may, cong) => `${net.isIPv6(may) ? `[${may}]` : may}:${cong}`;

// A tunnel to may:cong through the proxy. Resolves with { sock, du }: a socket
// whose bytes now go to the destination, and anything already read past the
// proxy's answer.
async function moDuongHam(p, may, cong, han = HAN_KET_NOI_MS) {
  const sock = await noiProxy(p, han);
  try {
    if (p.loai === 'socks4') return { sock, du: await socks4Den(sock, may, cong, han) };
    if (p.loai === 'socks5') {
      await chaoSocks5(sock, p, han);
      return { sock, du: await socks5Den(sock, may, cong, han) };
    }
    const dich = dichHttp(may, cong);
    sock.write(`CONNECT ${dich} HTTP/1.1\r\nHost: ${dich}\r\n${xacThucHttp(p)}\r\n`);
    const { dau, du } = await docDen(sock, hetDauHttp, han);
    const ma = maTraLoi(dau);
    if (ma < 200 || ma > 299) throw loiMaHttp(ma, may, cong);
    return { sock, du };
  } catch (e) {
    sock.destroy();
    throw e;
  }
}

// Checks that the proxy is there and takes the credentials, without reaching
// anywhere through it when it need not: SOCKS5 tells after its sub-
// negotiation; an HTTP proxy only answers a request, so it is asked to open a
// tunnel to `dich` (the address the profile will open).
async function kiemTraProxy(p, dich, han = HAN_KET_NOI_MS) {
  try {
    if (!dich && p.loai !== 'socks5') {
      (await noiProxy(p, han)).destroy();
      return;
    }
    if (p.loai === 'socks5') {
      const sock = await noiProxy(p, han);
      try {
        await chaoSocks5(sock, p, han);
      } finally {
        sock.destroy();
      }
      return;
    }
    let ham;
    try {
      // socks4 (4a) has no credentials to check: the proxy is asked for the
      // connection the profile will open, as the forwarder will ask it.
      ham = await moDuongHam(p, dich.may, dich.cong, han);
    } catch (e) {
      // Plain http goes to an HTTP proxy as a request, not a tunnel, and many
      // proxies open tunnels to port 443 only: a tunnel refused for another
      // reason than the credentials is asked again as the browser will ask.
      if (!dich.thuong || !e.ma) throw e;
      const sock = await noiProxy(p, han);
      try {
        const dichTen = dichHttp(dich.may, dich.cong);
        sock.write(`HEAD http://${dichTen}/ HTTP/1.1\r\nHost: ${dichTen}\r\n${xacThucHttp(p)}Connection: close\r\n\r\n`);
        const { dau } = await docDen(sock, hetDauHttp, han);
        if (maTraLoi(dau) === 407) throw new LoiProxy('proxy tu choi xac thuc');
      } finally {
        sock.destroy();
      }
      return;
    }
    ham.sock.destroy();
  } catch (e) {
    throw loiRo(p, e);
  }
}

// Every failure on the way to the proxy as one text that names it.
function loiRo(p, e) {
  if (e instanceof LoiProxy) return e;
  return new LoiProxy(`khong ket noi duoc proxy ${tenMay(p)}:${p.cong}: ${e.code || e.message}`);
}

// The host and port a URL's requests go to.
function dichCua(url) {
  const u = new URL(url);
  return { may: u.hostname.replace(/^\[|\]$/g, ''), cong: Number(u.port) || CONG_MAC_DINH[u.protocol.slice(0, -1)],
    thuong: u.protocol === 'http:' };
}

// Plain HTTP through the proxy: one request per connection, so every request
// is checked and routed on its own.
function dauGuiDi(dongDau, dauCu, laProxyHttp) {
  const giu = dauCu.filter((d) => !/^(proxy-authorization|proxy-connection|connection|keep-alive):/i.test(d));
  return `${dongDau}\r\n${giu.join('\r\n')}${giu.length ? '\r\n' : ''}Connection: close\r\n${laProxyHttp}\r\n`;
}

// The answer's head as the browser gets it: Connection: close, so that the
// browser sends its next request on a new connection (checked and routed on
// its own) and never again down this one.
function dauTraVe(dau) {
  const [dongDau, ...tieuDe] = dau.toString('latin1').split('\r\n').slice(0, -2);
  const giu = tieuDe.filter((d) => !/^(proxy-connection|connection|keep-alive):/i.test(d));
  return Buffer.from(`${dongDau}\r\n${giu.map((d) => `${d}\r\n`).join('')}Connection: close\r\n\r\n`, 'latin1');
}

// How many bytes of body follow a request head; null: framed by chunks (sent
// on until the connection ends).
function doDaiThan(tieuDe) {
  if (tieuDe.some((d) => /^transfer-encoding:/i.test(d))) return null;
  const cl = tieuDe.find((d) => /^content-length:/i.test(d));
  return cl ? Number(cl.slice(cl.indexOf(':') + 1).trim()) || 0 : 0;
}

class ChuyenTiep {
  // p: the parsed proxy (docProxy). The secret is made here and handed to the
  // browser through DevTools only (traLoiXacThuc). han: to reach the proxy,
  // and for a request head to arrive.
  constructor(p, { han = HAN_KET_NOI_MS } = {}) {
    this.p = p;
    this.han = han;
    this.biMat = crypto.randomBytes(24).toString('base64url');
    this.mongDoi = Buffer.from(`Basic ${Buffer.from(`${TEN_BI_MAT}:${this.biMat}`).toString('base64')}`);
    this.ketNoi = new Set();
    this.cho = new ChoXacThuc({ han: Math.min(han, HAN_MS) });
    this.srv = net.createServer((s) => this.khiCo(s));
    this.srv.on('error', () => {});
  }

  // What the browser answers a 407 from us with.
  get traLoiXacThuc() {
    return { username: TEN_BI_MAT, password: this.biMat };
  }

  batDau() {
    return new Promise((resolve, reject) => {
      this.srv.once('error', reject);
      this.srv.listen(0, '127.0.0.1', () => {
        this.srv.off('error', reject);
        this.cong = this.srv.address().port;
        resolve(this.cong);
      });
    });
  }

  dong() {
    this.srv.close();
    this.cho.dong();
    for (const s of this.ketNoi) s.destroy();
    this.ketNoi.clear();
  }

  dungBiMat(giaTri) {
    if (typeof giaTri !== 'string') return false;
    const g = Buffer.from(giaTri.trim());
    return g.length === this.mongDoi.length && crypto.timingSafeEqual(g, this.mongDoi);
  }

  async khiCo(kh) {
    kh.on('error', () => kh.destroy());
    this.cho.them(kh);
    if (kh.destroyed) return;
    this.ketNoi.add(kh);
    kh.on('close', () => this.ketNoi.delete(kh));
    kh.setNoDelay(true);
    let dau;
    let du;
    try {
      ({ dau, du } = await docDen(kh, hetDauHttp, this.cho.han));
    } catch {
      kh.destroy();
      return;
    }
    const dong = dau.toString('latin1').split('\r\n').slice(0, -2);
    const [dongDau, ...tieuDe] = dong;
    const xt = tieuDe.find((d) => /^proxy-authorization:/i.test(d));
    if (!this.dungBiMat(xt && xt.slice(xt.indexOf(':') + 1))) {
      kh.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="kestrova"\r\n'
        + 'Content-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    this.cho.xong(kh);
    const m = /^([A-Z]+) (\S+) HTTP\/1\.[01]$/.exec(dongDau);
    if (!m) return this.tuChoi(kh, 400);
    try {
      if (m[1] === 'CONNECT') {
        const d = /^\[?([^[\]]+?)\]?:(\d{1,5})$/.exec(m[2]);
        if (!d) return this.tuChoi(kh, 400);
        const { sock, du: duTren } = await moDuongHam(this.p, d[1], Number(d[2]), this.han);
        return this.noi(kh, sock, 'HTTP/1.1 200 Connection Established\r\n\r\n', du, duTren);
      }
      let u;
      try {
        u = new URL(m[2]);
      } catch {
        return this.tuChoi(kh, 400);
      }
      if (u.protocol !== 'http:') return this.tuChoi(kh, 400);
      const cong = Number(u.port) || CONG_MAC_DINH.http;
      const than = doDaiThan(tieuDe);
      if (Number.isNaN(than)) return this.tuChoi(kh, 400);
      let sock;
      let duTren;
      let dauMoi;
      if (this.p.loai === 'http' || this.p.loai === 'https') {
        // An HTTP proxy takes the request as it is, with our credentials.
        sock = await noiProxy(this.p, this.han);
        duTren = Buffer.alloc(0);
        dauMoi = dauGuiDi(dongDau, tieuDe, xacThucHttp(this.p));
      } else {
        ({ sock, du: duTren } = await moDuongHam(this.p, u.hostname.replace(/^\[|\]$/g, ''), cong, this.han));
        dauMoi = dauGuiDi(`${m[1]} ${u.pathname}${u.search} HTTP/1.1`, tieuDe, '');
      }
      return await this.motYeuCau(kh, sock, dauMoi, du, than, duTren);
    } catch (e) {
      return this.tuChoi(kh, 502, loiRo(this.p, e).message);
    }
  }

  // One plain request and its answer. A 407, from the proxy or from the
  // site, must not reach the browser: the browser would answer it with our
  // secret again, and again. Past the request's body nothing more of the
  // browser's goes up.
  async motYeuCau(kh, sock, dauMoi, du, than, duTren) {
    try {
      const thanDau = than === null ? du : du.subarray(0, than);
      sock.write(Buffer.concat([Buffer.from(dauMoi, 'latin1'), thanDau]));
      const conThan = than === null ? null : than - thanDau.length;
      if (conThan === null || conThan > 0) this.thanConLai(kh, sock, conThan);
      const tl = await docDen(sock, hetDauHttp, this.han * 3, { truoc: duTren });
      if (maTraLoi(tl.dau) === 407) throw new LoiProxy('proxy tu choi xac thuc');
      return this.noi(kh, sock, null, Buffer.alloc(0), Buffer.concat([dauTraVe(tl.dau), tl.du]), false);
    } catch (e) {
      sock.destroy();
      throw e;
    }
  }

  // The rest of a request's body, n bytes (null: all until the browser ends).
  thanConLai(kh, sock, n) {
    let con = n;
    const khiCo = (d) => {
      if (con === null) return sock.write(d);
      if (d.length >= con) {
        sock.write(d.subarray(0, con));
        con = 0;
        kh.off('data', khiCo);
        return undefined;
      }
      con -= d.length;
      return sock.write(d);
    };
    kh.on('data', khiCo);
    kh.resume();
  }

  tuChoi(kh, ma, lyDo = '') {
    const chu = { 400: 'Bad Request', 502: 'Bad Gateway' }[ma];
    const than = Buffer.from(lyDo);
    kh.end(`HTTP/1.1 ${ma} ${chu}\r\nContent-Type: text/plain\r\nContent-Length: ${than.length}\r\n`
      + `Connection: close\r\n\r\n${lyDo}`);
  }

  // Joins the browser's connection and the one upward. len: the browser's
  // bytes go up too (a tunnel); else only the answer comes down.
  noi(kh, tren, traLoi, duDuoi, duTren, len = true) {
    if (kh.destroyed) {
      tren.destroy();
      return;
    }
    this.ketNoi.add(tren);
    tren.on('close', () => {
      this.ketNoi.delete(tren);
      kh.destroy();
    });
    tren.on('error', () => tren.destroy());
    kh.on('close', () => tren.destroy());
    if (traLoi) kh.write(traLoi);
    if (duTren.length) kh.write(duTren);
    if (len) {
      if (duDuoi.length) tren.write(duDuoi);
      kh.pipe(tren);
    } else {
      kh.resume();
    }
    tren.pipe(kh);
  }
}

// The proxy check: one GET of `diaChi` (an address that echoes its caller)
// through a forwarder of its own, exactly the path a profile's browser takes.
// Resolves with { ip, tre_ms }: the address the echo saw, and the time from
// the request to the answer's head.
async function kiemTraQuaProxy(p, diaChi, { han = HAN_KET_NOI_MS } = {}) {
  const dich = dichCua(diaChi);
  await kiemTraProxy(p, dich, han);
  const ct = new ChuyenTiep(p, { han });
  await ct.batDau();
  try {
    const xt = `Basic ${Buffer.from(`${TEN_BI_MAT}:${ct.biMat}`).toString('base64')}`;
    const t0 = performance.now();
    const { ma, than, t1 } = await layQua(ct.cong, xt, diaChi, dich, han);
    if (ma === 502) throw new LoiProxy(than.toString('utf8').slice(0, 200) || 'proxy khong chuyen duoc yeu cau');
    if (ma < 200 || ma > 299) throw new LoiProxy(`dia chi kiem tra tra ${ma}`);
    const ip = docIp(than.toString('utf8'));
    if (!ip) throw new LoiProxy('dia chi kiem tra khong tra ve dia chi IP');
    return { ip, tre_ms: Math.max(1, Math.round(t1 - t0)) };
  } finally {
    ct.dong();
  }
}

// The echo's answer: {"ip": "..."} or the address alone as text.
function docIp(than) {
  let ip = than.trim();
  try {
    const d = JSON.parse(than);
    if (d && typeof d === 'object') ip = typeof d.ip === 'string' ? d.ip : '';
  } catch {
    // plain text
  }
  return net.isIP(ip) ? ip : null;
}

// A GET through the forwarder on `cong`, as a browser makes it: a tunnel for
// https, the absolute form for http.
function layQua(cong, xacThuc, diaChi, dich, han) {
  const http = require('node:http');
  const https = require('node:https');
  const u = new URL(diaChi);
  return new Promise((resolve, reject) => {
    const hen = setTimeout(() => reject(new LoiProxy('dia chi kiem tra khong tra loi kip')), han * 2);
    const xong = (loi, kq) => {
      clearTimeout(hen);
      if (loi) reject(loi instanceof LoiProxy ? loi : new LoiProxy(`khong lay duoc dia chi kiem tra: ${loi.code || loi.message}`));
      else resolve(kq);
    };
    const docTraLoi = (tl) => {
      const t1 = performance.now();
      const phan = [];
      let co = 0;
      tl.on('data', (d) => {
        co += d.length;
        if (co <= DAU_TOI_DA) phan.push(d);
      });
      tl.on('end', () => xong(null, { ma: tl.statusCode, than: Buffer.concat(phan), t1 }));
      tl.on('error', xong);
    };
    const duong = `${u.pathname}${u.search}`;
    if (u.protocol === 'http:') {
      const yc = http.request({ host: '127.0.0.1', port: cong, method: 'GET', path: u.href, agent: false,
        headers: { Host: u.host, 'Proxy-Authorization': xacThuc, Connection: 'close' } }, docTraLoi);
      yc.on('error', xong);
      yc.end();
      return;
    }
    const ham = http.request({ host: '127.0.0.1', port: cong, method: 'CONNECT', agent: false,
      path: dichHttp(dich.may, dich.cong), headers: { 'Proxy-Authorization': xacThuc } });
    ham.on('connect', (tl, sock) => {
      if (tl.statusCode !== 200) {
        const phan = [];
        sock.on('data', (d) => phan.push(d));
        sock.on('end', () => xong(new LoiProxy(Buffer.concat(phan).toString('utf8').slice(0, 200)
          || `proxy tra ${tl.statusCode}`)));
        return;
      }
      const yc = https.request({ host: u.hostname, servername: net.isIP(dich.may) ? undefined : dich.may,
        method: 'GET', path: duong, agent: false, headers: { Host: u.host, Connection: 'close' },
        createConnection: () => tls.connect({ socket: sock, servername: net.isIP(dich.may) ? undefined : dich.may }) },
      docTraLoi);
      yc.on('error', xong);
      yc.end();
    });
    ham.on('error', xong);
    ham.end();
  });
}

module.exports = {
  docProxy, ChuyenTiep, kiemTraProxy, kiemTraQuaProxy, moDuongHam, dichCua, LoiProxy, TEN_BI_MAT,
};

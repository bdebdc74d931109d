'use strict';
// The runner's client of the sync store (docs/sync-protocol.md): JSON calls to
// the central server for leases, versions and signed chunk addresses, and the
// chunk transfers themselves to and from those addresses. Transfers run at
// most DONG_THOI at a time, are retried with back-off, and are given up after
// a stretch with no data moving rather than after a fixed total time.

const http = require('node:http');
const https = require('node:https');
const { goiHttp } = require('./http');
const { lichLui } = require('./giao-thuc');

// Transfers at once, each way, and the bytes they may hold (plaintext) past
// the first: a transfer waits a round trip before its bytes move, so a slow
// link with small objects needs many at once to stay busy (16 took a
// profile of small files, opened over 20 Mbit/s with 60 ms round trips,
// from 1.7 to 1.06 times the bytes' own time), while a few large chunks
// already fill twice bandwidth x round trip (4 MiB is 1.3 s of 25 Mbit/s,
// 0.3 s of 100 Mbit/s) and past that only cost memory (each holds its bytes
// about three times: 8 MiB took a runner 73 MB above idle).
const DONG_THOI = 16;
const DONG_THOI_VE = 16;
const BYTE_BAY = 4 * 1024 * 1024;
const HAN_NGHI_MS = 30000;
const HAN_GOI_MS = 30000;
const SO_LAN_THU = 6;
const LUI_KHUC = { goc: 500, tran: 8000 };
const KHUC_VE_TOI_DA = 9 * 1024 * 1024;
// A commit may carry its new chunks itself, up to this many sealed bytes: a
// small change then costs one round trip instead of three (check, upload,
// commit). Larger changes go up beside it, many transfers at once.
const KEM_TOI_DA = 4 * 1024 * 1024;
// One pool of kept connections for the runner's calls and transfers. Idle
// sockets live a minute: a lease is renewed every TTL/3 (10 s by default), so
// the connection a close commits on is the one the renewals kept warm,
// instead of a new one a round trip late.
const MAY_GIU = { http: new http.Agent({ keepAlive: true, timeout: 60000 }),
  https: new https.Agent({ keepAlive: true, timeout: 60000 }) };
// Large enough for the largest manifest the server accepts (16 MiB sealed),
// in base64 inside JSON: whatever was committed can be read back.
const TRA_LOI_TOI_DA = 24 * 1024 * 1024;

class LoiKho extends Error {
  // tamThoi: worth asking again later (unreachable, timeout, 5xx, 429).
  constructor(loi, { ma = 0, than = null, tamThoi = false } = {}) {
    super(loi);
    this.ma = ma;
    this.than = than;
    this.tamThoi = tamThoi;
  }
}

// One request with a binary body (a buffer, or a list of buffers sent one
// after another); fails when no byte moves for hanNghiMs. dem: a BoDem
// (bo-dem.js) the answer's body is taken from.
function goiNhiPhan(url, { method = 'GET', body, signal, hanNghiMs = HAN_NGHI_MS, dem = null } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const mod = u.protocol === 'https:' ? https : http;
    const dau = {};
    const agent = MAY_GIU[u.protocol === 'https:' ? 'https' : 'http'];
    const phanThan = body === undefined ? [] : [].concat(body);
    if (body !== undefined) {
      dau['Content-Length'] = phanThan.reduce((n, b) => n + b.length, 0);
      dau['Content-Type'] = 'application/octet-stream';
      // A chunk's name is its content: a PUT may create it, never replace it.
      if (method === 'PUT') dau['If-None-Match'] = '*';
    }
    const yc = mod.request(u, { method, headers: dau, signal, agent }, (tl) => {
      const phan = [];
      let co = 0;
      // A body of known length goes straight into one buffer: no second
      // copy of every chunk in flight waiting for the collector.
      const dai = Number(tl.headers['content-length']);
      const mot = Number.isSafeInteger(dai) && dai >= 0 && dai <= KHUC_VE_TOI_DA
        ? (dem ? dem.muon(dai) : Buffer.allocUnsafe(dai)) : null;
      tl.on('data', (d) => {
        if (co + d.length > KHUC_VE_TOI_DA || (mot && co + d.length > mot.length)) {
          yc.destroy(new Error('khuc tra ve qua lon'));
          return;
        }
        if (mot) d.copy(mot, co);
        else phan.push(d);
        co += d.length;
      });
      tl.on('end', () => {
        if (mot && co !== mot.length) reject(new Error('khuc tra ve thieu du lieu'));
        else resolve({ status: tl.statusCode, body: mot || Buffer.concat(phan) });
      });
      tl.on('error', reject);
    });
    yc.setTimeout(hanNghiMs, () => yc.destroy(new Error(`khong co du lieu trong ${hanNghiMs / 1000} giay`)));
    yc.on('error', reject);
    for (const b of phanThan) yc.write(b);
    yc.end();
  });
}

function ngu(ms, tin) {
  return new Promise((res) => {
    if (tin && tin.aborted) return res();
    const hen = setTimeout(xong, ms);
    function xong() {
      clearTimeout(hen);
      if (tin) tin.removeEventListener('abort', xong);
      res();
    }
    if (tin) tin.addEventListener('abort', xong);
  });
}

class Kho {
  // dongThoi: uploads at once; dongThoiVe: downloads at once (dongThoi too
  // when only that is given); byteBay: the bytes they may hold, each way;
  // kemToiDa: the most sealed bytes a commit carries (-1: none).
  constructor({ goc, nut, token, fetchFn = goiHttp, nhiPhanFn = goiNhiPhan, dongThoi, dongThoiVe, byteBay = BYTE_BAY,
    hanNghiMs = HAN_NGHI_MS, soLanThu = SO_LAN_THU, lui = LUI_KHUC, tinDung = null, ngauNhien = Math.random,
    nguFn = ngu, kemToiDa = KEM_TOI_DA }) {
    dongThoiVe = dongThoiVe ?? dongThoi ?? DONG_THOI_VE;
    dongThoi = dongThoi ?? DONG_THOI;
    Object.assign(this, { goc, nut, token, fetchFn, nhiPhanFn, dongThoi, dongThoiVe, byteBay, hanNghiMs, soLanThu, lui,
      tinDung, ngauNhien, nguFn, kemToiDa });
    this.khongKem = false;   // the server said it takes no chunks in a commit
    this.khongDong = false;  // a commit sent as its chunks came timed out: sent whole from then on
  }

  async api(lam, than, kem = null) {
    let tl;
    const yeuCau = JSON.stringify({ nut: this.nut, ...than });
    // With chunks: the chunks' bytes one after another, then the JSON (their
    // names and lengths in it), then the JSON's length: a body that can be
    // sent as the chunks come, its JSON known last.
    const body = kem ? [...kem, ...duoiKem(yeuCau)] : yeuCau;
    try {
      tl = await this.fetchFn(`${this.goc}/api/dong-bo/${lam}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`,
          'Content-Type': kem ? 'application/octet-stream' : 'application/json' },
        body,
        agent: MAY_GIU[this.goc.startsWith('https:') ? 'https' : 'http'],
        thanToiDa: TRA_LOI_TOI_DA,
        signal: this.tinDung ? AbortSignal.any([this.tinDung, AbortSignal.timeout(HAN_GOI_MS)])
          : AbortSignal.timeout(HAN_GOI_MS),
      });
    } catch (e) {
      throw new LoiKho(`trung tam khong tra loi (${e.name === 'TimeoutError' ? 'het gio' : e.code || e.name})`,
        { tamThoi: true });
    }
    return docTraLoi(tl);
  }

  // A commit whose chunks go out as they come, while the snapshot goes on:
  // gui(name, sealed) for each, then xong(fields) sends the JSON and answers
  // as chotKem does; huy() drops it (the server acts on a whole body only).
  // Only over the runner's own HTTP client (null otherwise: the caller sends
  // chotKem at the end).
  moChotKem(hoSo) {
    if (this.fetchFn !== goiHttp || this.khongKem || this.khongDong) return null;
    const u = new URL(`${this.goc}/api/dong-bo/chot-kem`);
    const mod = u.protocol === 'https:' ? https : http;
    const kem = [];
    let xong = false;
    let traLoi;
    const cho = new Promise((res, rej) => {
      traLoi = { res, rej };
    });
    cho.catch(() => {});
    // No length: sent chunked, as it is written.
    const yc = mod.request(u, { method: 'POST', agent: MAY_GIU[u.protocol === 'https:' ? 'https' : 'http'],
      signal: this.tinDung || undefined,
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/octet-stream' } }, (tl) => {
      const phan = [];
      let co = 0;
      tl.on('data', (d) => {
        co += d.length;
        if (co > TRA_LOI_TOI_DA) yc.destroy(new Error('tra loi qua lon'));
        else phan.push(d);
      });
      tl.on('end', () => {
        const chu = Buffer.concat(phan).toString('utf8');
        traLoi.res({ status: tl.statusCode, text: async () => chu });
      });
      tl.on('error', traLoi.rej);
    });
    // Idle past this, given up (a long walk between two new chunks): the
    // runner then sends its commits whole.
    yc.setTimeout(this.hanNghiMs, () => {
      this.khongDong = true;
      yc.destroy(new Error(`khong co du lieu trong ${this.hanNghiMs / 1000} giay`));
    });
    yc.on('error', (e) => traLoi.rej(e));
    return {
      gui: (ten, ban) => {
        const phan = [].concat(ban);
        kem.push([ten, phan.reduce((n, b) => n + b.length, 0)]);
        for (const b of phan) yc.write(b);
      },
      xong: async (ma, goc, manifest, khuc, them = {}) => {
        xong = true;
        const yeuCau = JSON.stringify({ nut: this.nut, ...them, ho_so: hoSo, ma, goc, manifest, khuc, kem });
        for (const b of duoiKem(yeuCau)) yc.write(b);
        yc.end();
        let tl;
        try {
          tl = await cho;
        } catch (e) {
          throw new LoiKho(`trung tam khong tra loi (${e.code || e.name})`, { tamThoi: true });
        }
        return docTraLoi(tl);
      },
      huy: () => {
        if (!xong) yc.destroy(new Error('bo'));
        xong = true;
      },
    };
  }

  thue(hoSo, ma) { return this.api('thue', { ho_so: hoSo, ma }); }
  tra(hoSo, ma) { return this.api('tra', { ho_so: hoSo, ma }); }
  ban(hoSo) { return this.api('ban', { ho_so: hoSo }); }
  can(hoSo, ma, khuc) { return this.api('can', { ho_so: hoSo, ma, khuc }); }
  lay(hoSo, ma, khuc) { return this.api('lay', { ho_so: hoSo, ma, khuc }); }
  chot(hoSo, ma, goc, manifest, khuc, them = {}) { return this.api('chot', { ...them, ho_so: hoSo, ma, goc, manifest, khuc }); }
  // A commit with the new chunks in it: kem, [[name, sealed bytes]]. A
  // server that does not take them answers 404 (the caller then uploads).
  chotKem(hoSo, ma, goc, manifest, khuc, kem, them = {}) {
    // A sealed chunk is a buffer or a list of them.
    const phan = kem.map(([, b]) => [].concat(b));
    return this.api('chot-kem', { ...them, ho_so: hoSo, ma, goc, manifest, khuc,
      kem: kem.map(([t], i) => [t, phan[i].reduce((n, x) => n + x.length, 0)]) }, phan.flat());
  }
  banSo(hoSo, phienBan) { return this.api('ban', { ho_so: hoSo, phien_ban: phienBan }); }

  // One transfer, tried again with back-off on a network fault, 5xx or 429.
  async truyen(url, opts) {
    let lan = 0;
    for (;;) {
      let loi;
      try {
        const tl = await this.nhiPhanFn(new URL(url, this.goc).href,
          { ...opts, signal: this.tinDung || undefined, hanNghiMs: this.hanNghiMs });
        if (tl.status === 200) return tl.body;
        if (opts.dem) opts.dem.tra(tl.body);
        // The store keeps the first bytes stored under a name and refuses
        // to replace them: that name is stored.
        if (tl.status === 412 && opts.method === 'PUT') return Buffer.alloc(0);
        loi = new LoiKho(`kho tra ${tl.status}`, { ma: tl.status, tamThoi: tl.status >= 500 || tl.status === 429 });
      } catch (e) {
        loi = new LoiKho(`truyen khuc loi: ${e.message}`, { tamThoi: true });
      }
      if (!loi.tamThoi || ++lan >= this.soLanThu || (this.tinDung && this.tinDung.aborted)) throw loi;
      await this.nguFn(lichLui(lan - 1, this.ngauNhien, this.lui), this.tinDung);
    }
  }

  gui(url, buf) { return this.truyen(url, { method: 'PUT', body: buf }); }
  // dem: the BoDem the body is lent from (given back by the caller).
  nhan(url, dem = null) { return this.truyen(url, { method: 'GET', dem }); }

  // fn over every item (downloads), at most dongThoiVe at once; the first failure stops
  // the rest from starting and is thrown.
  async moiLan(ds, fn) {
    let i = 0;
    let loi = null;
    const tho = async () => {
      while (loi === null && i < ds.length) {
        const x = ds[i++];
        try {
          await fn(x);
        } catch (e) {
          if (loi === null) loi = e;
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(this.dongThoiVe, ds.length) }, tho));
    if (loi) throw loi;
  }
}

// The JSON of a body with chunks, and its length after it (4 bytes, big-endian).
function duoiKem(yeuCau) {
  const j = Buffer.from(yeuCau);
  const dai = Buffer.alloc(4);
  dai.writeUInt32BE(j.length);
  return [j, dai];
}

// A JSON call's answer: the object on 200, else a LoiKho saying whether it is
// worth asking again.
async function docTraLoi(tl) {
  const chu = await tl.text();
  let d = null;
  try {
    d = JSON.parse(chu);
  } catch {
    // kept as null
  }
  if (tl.status === 200 && d && typeof d === 'object') return d;
  const tamThoi = tl.status >= 500 || tl.status === 429 || tl.status === 200;
  const loi = d && typeof d.loi === 'string' ? d.loi : `trung tam tra ${tl.status}`;
  throw new LoiKho(loi, { ma: tl.status, than: d, tamThoi });
}

module.exports = { Kho, LoiKho, goiNhiPhan, DONG_THOI, DONG_THOI_VE, BYTE_BAY, KEM_TOI_DA };

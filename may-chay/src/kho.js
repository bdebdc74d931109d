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

// Transfers at once, each way, measured on an object store's gateway
// (bench/dong_bo.py): past 4 an upload is bound by the runner's own hashing
// and encryption, a download gains under a tenth, and both cost memory.
const DONG_THOI = 4;
const DONG_THOI_VE = 4;
const HAN_NGHI_MS = 30000;
const HAN_GOI_MS = 30000;
const SO_LAN_THU = 6;
const LUI_KHUC = { goc: 500, tran: 8000 };
const KHUC_VE_TOI_DA = 9 * 1024 * 1024;
// A pooled receive buffer holds the largest chunk a snapshot cuts, sealed;
// a larger body gets a buffer of its own.
const O_NHAN = 1536 * 1024 + 1024;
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
// after another); fails when no byte moves for hanNghiMs. With boDem (n =>
// a buffer of at least n bytes, or null), a 200 answer of a known length is
// read straight into it: no pieces to join, no copy.
function goiNhiPhan(url, { method = 'GET', body, signal, hanNghiMs = HAN_NGHI_MS, boDem } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const mod = u.protocol === 'https:' ? https : http;
    const dau = {};
    const phanThan = body === undefined ? [] : [].concat(body);
    if (body !== undefined) {
      dau['Content-Length'] = phanThan.reduce((n, b) => n + b.length, 0);
      dau['Content-Type'] = 'application/octet-stream';
      // A chunk's name is its content: a PUT may create it, never replace it.
      if (method === 'PUT') dau['If-None-Match'] = '*';
    }
    const yc = mod.request(u, { method, headers: dau, signal }, (tl) => {
      const dai = /^[0-9]{1,10}$/.test(tl.headers['content-length'] || '') ? Number(tl.headers['content-length']) : -1;
      const vao = boDem && tl.statusCode === 200 && dai >= 0 && dai <= KHUC_VE_TOI_DA ? boDem(dai) : null;
      const phan = [];
      let co = 0;
      tl.on('data', (d) => {
        if (co + d.length > (vao ? dai : KHUC_VE_TOI_DA)) {
          yc.destroy(new Error(vao ? 'kho tra nhieu hon Content-Length' : 'khuc tra ve qua lon'));
          return;
        }
        if (vao) d.copy(vao, co);
        else phan.push(d);
        co += d.length;
      });
      tl.on('end', () => {
        if (!vao) resolve({ status: tl.statusCode, body: Buffer.concat(phan) });
        else if (co === dai) resolve({ status: tl.statusCode, body: vao.subarray(0, dai) });
        else reject(new Error(`kho tra ${co} tren ${dai} byte`));
      });
      tl.on('error', reject);
    });
    yc.setTimeout(hanNghiMs, () => yc.destroy(new Error(`khong co du lieu trong ${hanNghiMs / 1000} giay`)));
    yc.on('error', reject);
    for (const b of phanThan) yc.write(b);
    yc.end();
  });
}

// Receive buffers reused across downloads: one per transfer in flight, so a
// download's memory is the transfers at once, not the garbage of every chunk.
class HoDem {
  constructor(giu) {
    this.giu = giu;
    this.ranh = [];
  }

  lay() {
    let o = null;
    return {
      boDem: (n) => {
        if (n > O_NHAN) return null;
        o = o || this.ranh.pop() || Buffer.allocUnsafeSlow(O_NHAN);
        return o;
      },
      tra: () => {
        if (o && this.ranh.length < this.giu) this.ranh.push(o);
        o = null;
      },
    };
  }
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
  // when only that is given).
  constructor({ goc, nut, token, fetchFn = goiHttp, nhiPhanFn = goiNhiPhan, dongThoi, dongThoiVe,
    hanNghiMs = HAN_NGHI_MS, soLanThu = SO_LAN_THU, lui = LUI_KHUC, tinDung = null, ngauNhien = Math.random,
    nguFn = ngu }) {
    dongThoiVe = dongThoiVe ?? dongThoi ?? DONG_THOI_VE;
    dongThoi = dongThoi ?? DONG_THOI;
    Object.assign(this, { goc, nut, token, fetchFn, nhiPhanFn, dongThoi, dongThoiVe, hanNghiMs, soLanThu, lui,
      tinDung, ngauNhien, nguFn });
    this.hoDem = new HoDem(dongThoiVe);
  }

  async api(lam, than) {
    let tl;
    try {
      tl = await this.fetchFn(`${this.goc}/api/dong-bo/${lam}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ nut: this.nut, ...than }),
        thanToiDa: TRA_LOI_TOI_DA,
        signal: this.tinDung ? AbortSignal.any([this.tinDung, AbortSignal.timeout(HAN_GOI_MS)])
          : AbortSignal.timeout(HAN_GOI_MS),
      });
    } catch (e) {
      throw new LoiKho(`trung tam khong tra loi (${e.name === 'TimeoutError' ? 'het gio' : e.code || e.name})`,
        { tamThoi: true });
    }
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

  thue(hoSo, ma) { return this.api('thue', { ho_so: hoSo, ma }); }
  tra(hoSo, ma) { return this.api('tra', { ho_so: hoSo, ma }); }
  ban(hoSo) { return this.api('ban', { ho_so: hoSo }); }
  can(hoSo, ma, khuc) { return this.api('can', { ho_so: hoSo, ma, khuc }); }
  lay(hoSo, ma, khuc) { return this.api('lay', { ho_so: hoSo, ma, khuc }); }
  chot(hoSo, ma, goc, manifest, khuc, them = {}) { return this.api('chot', { ...them, ho_so: hoSo, ma, goc, manifest, khuc }); }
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

  // A download. With mo, the body may sit in a reused buffer: mo(body) is
  // what is kept (it must not keep the body itself), and it runs once the
  // transfer succeeded, outside its retries.
  async nhan(url, mo) {
    if (!mo) return this.truyen(url, { method: 'GET' });
    const o = this.hoDem.lay();
    try {
      return mo(await this.truyen(url, { method: 'GET', boDem: o.boDem }));
    } finally {
      o.tra();
    }
  }

  // fn over every item, at most dongThoiVe at once; the first failure stops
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

module.exports = { Kho, LoiKho, goiNhiPhan, DONG_THOI, DONG_THOI_VE };

'use strict';
// The runner's side of its protocol with the central server (docs/runner-protocol.md):
// a long-poll for jobs, one result per job id, and reports of every profile's
// state. The token goes into the Authorization header and nowhere else.

const fs = require('node:fs');
const path = require('node:path');
const { setMaxListeners } = require('node:events');
const { goiHttp } = require('./http');
const { kiemTraViec, idCuaViec, laChiDoc, laLau, LOAI_VIEC } = require('./viec');
const { kiemTraQuaProxy } = require('./chuyen-tiep');

const CHO_VIEC_GIAY = 25;            // how long the server may hold a poll
const DU_PHONG_MS = 10000;           // our own timeout on top of that
const HAN_GOI_MS = 10000;            // results and reports
const CHU_KY_BAO_MS = 5000;
const LUI = { goc: 1000, tran: 30000 };
const CAM = { goc: 300000 };          // after 401/403
// Polls start no closer together than this: after an empty answer (the
// server did not hold the poll), and after one with jobs (a server that
// always has jobs at once).
const CHU_KY_TOI_THIEU_MS = 1000;
const CHU_KY_CO_VIEC_MS = 200;

// Bounds, so that no server can make the runner grow without end.
const GIOI = {
  nhoSo: 1000,                  // kept results of jobs that changed something, for repeats
  nhoByte: 1024 * 1024,         // ... and their size
  hopThuSo: 10000,              // results not yet taken
  hopThuByte: 16 * 1024 * 1024,
  hopThuCaoByte: 2 * 1024 * 1024, // waiting results beyond which no job starts until some are taken
  nhatKySo: 1000,               // of those, journaled across a restart
  viecCho: 1000,                // jobs received and not yet finished, beyond which no poll is made
  viecSongSong: 256,            // jobs running at once
  guiSongSong: 4,               // results on their way at once
  latMs: 10,                    // job intake runs in slices this long, so signals are heard
};
const TEP_NHAT_KY = 'ket-qua-cho.json';
const NHAT_KY_TRE_MS = 100;         // journal writes are gathered over this long

// Jobs that take time (a browser to start or stop, a proxy to reach): a
// valid kind that changes something or waits on the network. Read without
// calling anything of the job.
function laViecLau(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v) && Object.prototype.hasOwnProperty.call(v, 'loai')
    && typeof v.loai === 'string' && LOAI_VIEC.includes(v.loai) && (!laChiDoc(v.loai) || laLau(v.loai));
}

// An answer to a result that means "try again later": no answer at all,
// a redirect (results are not followed anywhere), 408, 425, 429 and 5xx.
function thuLaiKetQua(ma) {
  return ma === 0 || (ma >= 300 && ma < 400) || ma === 408 || ma === 425 || ma === 429 || ma >= 500;
}

// The central origin the token may be sent to: https, or http on this
// machine's loopback only (the token would cross the network in the clear).
function kiemTraGoc(goc) {
  let u;
  try {
    u = new URL(goc);
  } catch {
    return 'KV_TRUNG_TAM_URL khong phai URL';
  }
  if (u.protocol === 'https:') return null;
  if (u.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname)) return null;
  return 'KV_TRUNG_TAM_URL phai la https (http chi cho 127.0.0.1, localhost, [::1])';
}

// Capped exponential back-off with jitter: attempt n (from 0) waits between
// half and all of min(tran, goc * 2^n), so many runners do not retry in step.
function lichLui(lan, ngauNhien = Math.random, { goc, tran } = LUI) {
  const tron = Math.min(tran, goc * 2 ** Math.min(lan, 30));
  return Math.round(tron / 2 + (tron / 2) * ngauNhien());
}

// A refused credential does not get better by asking again soon.
function lichCam(ngauNhien = Math.random, { goc } = CAM) {
  return Math.round(goc * (0.8 + 0.4 * ngauNhien()));
}

// What an answer of the server means for the runner: jobs, a refused
// credential, or a failure to back off from.
function phanLoai(ma, than) {
  if (ma === 401 || ma === 403) return { loai: 'cam' };
  if (ma === 204) return { loai: 'viec', viec: [] };
  if (ma !== 200) return { loai: 'loi', ly_do: `trung tam tra ${ma}` };
  let d;
  try {
    d = JSON.parse(than);
  } catch {
    return { loai: 'loi', ly_do: 'tra loi khong phai JSON' };
  }
  if (!d || typeof d !== 'object' || !Array.isArray(d.viec)) return { loai: 'loi', ly_do: 'tra loi thieu mang viec' };
  const ra = { loai: 'viec', viec: d.viec };
  if (Number.isInteger(d.gioi_han) && d.gioi_han >= 1) ra.gioiHan = d.gioi_han;
  return ra;
}

// An error's text, whatever was thrown.
function loiCua(e) {
  if (e instanceof Error && typeof e.message === 'string' && e.message) return e.message.slice(0, 500);
  return typeof e === 'string' ? e.slice(0, 500) : 'loi khong ro';
}

function nguMacDinh(ms, tin) {
  return new Promise((res) => {
    if (tin.aborted) return res();
    const hen = setTimeout(xong, ms);
    function xong() {
      clearTimeout(hen);
      tin.removeEventListener('abort', xong);
      res();
    }
    tin.addEventListener('abort', xong);
  });
}

// A bell that wakes every waiter at once; waiting also ends when `tin` aborts.
class Chuong {
  constructor() {
    this.cho = new Set();
  }

  doi(tin) {
    return new Promise((res) => {
      if (tin.aborted) return res();
      const xong = () => {
        tin.removeEventListener('abort', xong);
        this.cho.delete(xong);
        res();
      };
      tin.addEventListener('abort', xong);
      this.cho.add(xong);
      return undefined;
    });
  }

  danh() {
    for (const f of [...this.cho]) f();
  }
}

// Writes a file whole or not at all: a temporary file beside it, flushed to
// disk, then renamed over it.
function ghiTepTronVen(tep, noiDung) {
  const tam = `${tep}.${process.pid}.tam`;
  const fd = fs.openSync(tam, 'w', 0o600);
  try {
    fs.writeFileSync(fd, noiDung);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tam, tep);
  try {
    const thu = fs.openSync(path.dirname(tep), 'r');
    try {
      fs.fsyncSync(thu);
    } finally {
      fs.closeSync(thu);
    }
  } catch {
    // not every system syncs a directory; the rename itself is atomic
  }
}

// A journaled result is taken as it was only when it has the shape the
// runner writes.
function laKetQuaNhatKy(kq) {
  return !!kq && typeof kq === 'object' && !Array.isArray(kq) && typeof kq.id === 'string' && kq.id.length > 0
    && kq.id.length <= 128 && typeof kq.ok === 'boolean'
    && (kq.ok ? !!kq.ket_qua && typeof kq.ket_qua === 'object' : typeof kq.loi === 'string');
}

class KetNoi {
  constructor({ goc, nut, token, quanLy, fetchFn = goiHttp, ngauNhien = Math.random, ngu = nguMacDinh,
    lui = LUI, cam = CAM, choViecGiay = CHO_VIEC_GIAY, chuKyBaoMs = CHU_KY_BAO_MS,
    chuKyToiThieuMs = CHU_KY_TOI_THIEU_MS, chuKyCoViecMs = CHU_KY_CO_VIEC_MS, gioi = {}, thuMucNhatKy = null }) {
    this.goc = goc;
    this.nut = nut;
    this.token = token;
    this.quanLy = quanLy;
    this.fetchFn = fetchFn;
    this.ngauNhien = ngauNhien;
    this.ngu = ngu;
    this.lui = lui;
    this.cam = cam;
    this.choViecGiay = choViecGiay;
    this.chuKyBaoMs = chuKyBaoMs;
    this.chuKyToiThieuMs = chuKyToiThieuMs;
    this.chuKyCoViecMs = chuKyCoViecMs;
    this.gioi = { ...GIOI, ...gioi };
    this.dung = new AbortController();
    // Every loop and call waits on this one signal.
    setMaxListeners(64, this.dung.signal);
    this.camDen = 0;             // no request before this time (refused credential)
    this.daXong = new Map();     // job id -> { kq, byte }: results of jobs that changed something
    this.daXongByte = 0;
    this.dangChay = new Set();   // job ids being carried out
    // Jobs received: batches taken in order, a few at a time.
    this.loViec = [];
    this.soViecCho = 0;          // received, not yet started
    this.soDangChay = 0;         // started, not yet finished
    this.dangNhan = false;
    this.chuongViec = new Chuong();
    // Results not yet taken, by job id (a symbol for a job without one); the
    // ones due to be sent now, oldest first; the ones that can be had again
    // by running their job again, evicted first when the bounds are reached.
    this.hopThu = new Map();
    this.sanSang = new Map();
    this.hopThuNhe = new Map();
    this.hopThuByte = 0;
    this.chuongHopThu = new Chuong();
    this.tepNhatKy = thuMucNhatKy ? path.join(thuMucNhatKy, TEP_NHAT_KY) : null;
    this.henNhatKy = null;
    this.canBao = false;
    this.doiBao = null;
    if (this.tepNhatKy) this.napNhatKy();
  }

  async goi(duong, than, hanMs) {
    return this.goiThan(duong, JSON.stringify({ nut: this.nut, ...than }), hanMs);
  }

  async goiThan(duong, than, hanMs) {
    // One controller per call, unhooked afterwards: the stop signal lives as
    // long as the runner and must not collect a listener per request.
    const huy = new AbortController();
    const khiDung = () => huy.abort();
    this.dung.signal.addEventListener('abort', khiDung);
    const hen = setTimeout(() => huy.abort(), hanMs);
    try {
      const tl = await this.fetchFn(`${this.goc}/api/may-chay/${duong}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
        body: than,
        signal: huy.signal,
      });
      return { ma: tl.status, than: await tl.text() };
    } finally {
      clearTimeout(hen);
      this.dung.signal.removeEventListener('abort', khiDung);
    }
  }

  // Until `dat` is called with the wake-up function, or the runner stops.
  choDanh(dat) {
    return new Promise((res) => {
      const tin = this.dung.signal;
      if (tin.aborted) return res();
      const xong = () => {
        tin.removeEventListener('abort', xong);
        res();
      };
      tin.addEventListener('abort', xong);
      return dat(xong);
    });
  }

  biCam() {
    this.camDen = Date.now() + lichCam(this.ngauNhien, this.cam);
  }

  async choHetCam() {
    while (!this.dung.signal.aborted && Date.now() < this.camDen) {
      await this.ngu(this.camDen - Date.now(), this.dung.signal);
    }
  }

  batDau() {
    if (this.quanLy) this.quanLy.on('doi', () => this.baoSom());
    this.vongViec = this.chayVongViec();
    this.vongBao = this.chayVongBao();
    this.vongHopThu = Promise.all(Array.from({ length: this.gioi.guiSongSong }, () => this.chayThoGui()));
  }

  async dungLai() {
    this.dung.abort();
    for (const muc of this.hopThu.values()) clearTimeout(muc.hen);
    await Promise.allSettled([this.vongViec, this.vongBao, this.vongHopThu]);
  }

  // Results pile up: the server does not take them as fast as jobs come.
  hopThuCao() {
    return this.hopThu.size >= this.gioi.hopThuSo / 2 || this.hopThuByte >= this.gioi.hopThuCaoByte;
  }

  // More jobs are asked for only while those already here are few and the
  // server takes our results.
  quaTai() {
    return this.soViecCho + this.soDangChay >= this.gioi.viecCho || this.hopThuCao();
  }

  // The long-poll: the server answers as soon as it has jobs, or after
  // CHO_VIEC_GIAY with none.
  async chayVongViec() {
    let lan = 0;
    while (!this.dung.signal.aborted) {
      await this.choHetCam();
      while (!this.dung.signal.aborted && this.quaTai()) await this.chuongViec.doi(this.dung.signal);
      if (this.dung.signal.aborted) break;
      let kq;
      const t0 = Date.now();
      try {
        const tl = await this.goi('viec', { cho: this.choViecGiay }, this.choViecGiay * 1000 + DU_PHONG_MS);
        kq = phanLoai(tl.ma, tl.than);
      } catch (e) {
        kq = { loai: 'loi', ly_do: e.name };
      }
      if (this.dung.signal.aborted) break;
      if (kq.loai === 'cam') {
        this.biCam();
        continue;
      }
      if (kq.loai === 'loi') {
        await this.ngu(lichLui(lan++, this.ngauNhien, this.lui), this.dung.signal);
        continue;
      }
      lan = 0;
      if (kq.gioiHan && this.quanLy) this.quanLy.datGioiHan(kq.gioiHan);
      this.nhanViec(kq.viec);
      // Neither a server that does not hold the poll nor one that always has
      // jobs at once makes us spin.
      const san = kq.viec.length === 0 ? this.chuKyToiThieuMs : this.chuKyCoViecMs;
      const conLai = san - (Date.now() - t0);
      if (conLai > 0) await this.ngu(conLai, this.dung.signal);
    }
  }

  nhanViec(ds) {
    if (ds.length === 0) return;
    this.loViec.push({ ds, i: 0 });
    this.soViecCho += ds.length;
    if (!this.dangNhan) this.vongNhan = this.chayVongNhan();
  }

  // Starts the jobs received, in order, in short slices between which the
  // event loop runs (signals, results, the next poll), and no more at once
  // than the bound.
  async chayVongNhan() {
    this.dangNhan = true;
    const tin = this.dung.signal;
    try {
      while (this.loViec.length > 0 && !tin.aborted) {
        const t0 = Date.now();
        const coCho = () => this.soDangChay < this.gioi.viecSongSong && !this.hopThuCao();
        while (this.loViec.length > 0 && coCho() && Date.now() - t0 < this.gioi.latMs) {
          const lo = this.loViec[0];
          const v = lo.ds[lo.i];
          lo.ds[lo.i++] = undefined;
          if (lo.i >= lo.ds.length) this.loViec.shift();
          this.soViecCho--;
          this.soDangChay++;
          const p = this.xuLyViec(v).finally(() => {
            this.soDangChay--;
            this.chuongViec.danh();
          });
          // A list or a malformed job is done in a moment, and its result is
          // queued before the next one starts, so the bound on waiting
          // results holds; opens, closes and deletes run side by side.
          if (!laViecLau(v)) await p;
        }
        if (!coCho()) await this.chuongViec.doi(tin);
        else await new Promise((r) => setImmediate(r));
      }
    } finally {
      this.dangNhan = false;
      this.chuongViec.danh();
    }
  }

  // The whole of a job, from its first look to its result, runs inside this
  // one error path: whatever the server sends, it ends as a result and never
  // as a rejection nobody waits for.
  async xuLyViec(tho) {
    let id = null;
    let chay = false;
    let kq;
    let chiDoc = true;
    try {
      id = idCuaViec(tho);
      if (id !== null) {
        // Idempotent by id: a repeated job gets the result it already had, and
        // one still running is not started twice.
        const cu = this.daXong.get(id);
        if (cu) return this.gui(cu.kq, false);
        if (this.dangChay.has(id)) return undefined;
      }
      const { viec, loi } = kiemTraViec(tho);
      if (loi) {
        // Checking it again gives the same answer: nothing to keep.
        kq = { id, ok: false, loi };
      } else {
        chiDoc = laChiDoc(viec.loai);
        this.dangChay.add(id);
        chay = true;
        kq = { id, ok: true, ket_qua: await this.thucHien(viec) };
      }
    } catch (e) {
      kq = { id, ok: false, loi: loiCua(e) };
    } finally {
      if (chay) this.dangChay.delete(id);
    }
    try {
      return this.xong(kq, chiDoc);
    } catch (e) {
      console.error(`may-chay: khong gui duoc ket qua viec: ${loiCua(e)}`);
      return undefined;
    }
  }

  thucHien(viec) {
    const q = this.quanLy;
    switch (viec.loai) {
      case 'mo': return q.mo(viec.ho_so, viec.tuy_chon);
      case 'dong': return q.dong(viec.ho_so);
      case 'xoa': return q.xoa(viec.ho_so);
      case 'khoi_phuc': return q.khoiPhucBan(viec.ho_so, viec.tuy_chon.phien_ban);
      case 'liet_ke': {
        // The same list and limit give the same answer object, whose text
        // is then made once (see thanKetQua).
        const ds = q.lietKe();
        const cu = this.lietKeCu;
        if (!cu || cu.ho_so !== ds || cu.gioi_han !== q.gioiHan) this.lietKeCu = { ho_so: ds, gioi_han: q.gioiHan };
        return Promise.resolve(this.lietKeCu);
      }
      case 'kiem_tra_proxy': return kiemTraQuaProxy(viec.tuy_chon.proxy, viec.tuy_chon.dia_chi);
      case 'xuat_cookie':
      case 'nhap_cookie': return q.lamCookie(viec.ho_so, viec.loai, viec.tuy_chon);
      default: throw new Error(`loai viec la: ${viec.loai}`);
    }
  }

  // Results of jobs that changed something are kept (bounded by count and
  // size) so a repeat gets the same answer; read-only jobs are run again.
  xong(kq, chiDoc) {
    if (kq.id !== null && !chiDoc) {
      const byte = JSON.stringify(kq).length;
      const cu = this.daXong.get(kq.id);
      if (cu) this.daXongByte -= cu.byte;
      this.daXong.delete(kq.id);
      this.daXong.set(kq.id, { kq, byte });
      this.daXongByte += byte;
      while (this.daXong.size > this.gioi.nhoSo || (this.daXongByte > this.gioi.nhoByte && this.daXong.size > 1)) {
        const [k, { byte: b }] = this.daXong.entries().next().value;
        this.daXong.delete(k);
        this.daXongByte -= b;
      }
    }
    this.gui(kq, chiDoc);
  }

  // Queues a result for the server. A result already waiting is not queued
  // twice; its job was asked again, so it goes out again without waiting out
  // its back-off.
  gui(kq, chiDoc) {
    const khoa = kq.id === null ? Symbol('ket-qua') : kq.id;
    const cu = this.hopThu.get(khoa);
    if (cu) {
      if (cu.hen) {
        clearTimeout(cu.hen);
        cu.hen = null;
        this.sanSang.set(khoa, cu);
        this.chuongHopThu.danh();
      }
      return;
    }
    const than = this.thanKetQua(kq);
    const nhe = chiDoc || kq.id === null;
    // Only what the journal needs is held as an object; the rest as its text.
    const muc = { khoa, than, byte: than.reduce((n, b) => n + b.length, 0), nhe, kq: nhe ? null : kq, lan: 0, hen: null };
    this.hopThu.set(khoa, muc);
    this.sanSang.set(khoa, muc);
    if (nhe) this.hopThuNhe.set(khoa, muc);
    this.hopThuByte += muc.byte;
    while (this.hopThu.size > this.gioi.hopThuSo || (this.hopThuByte > this.gioi.hopThuByte && this.hopThu.size > 1)) {
      const bo = this.hopThuNhe.size > 0 ? this.hopThuNhe.values().next().value : this.hopThu.values().next().value;
      this.boKetQua(bo);
    }
    if (!nhe) this.ghiNhatKySau();
    this.chuongHopThu.danh();
  }

  // A result's body, as buffers. The encoded answer object is made once and
  // shared by every result that carries that same object (repeated lists):
  // a flood of lists then holds and copies one list, not one per result.
  thanKetQua(kq) {
    if (!kq.ok || !kq.ket_qua || typeof kq.ket_qua !== 'object') return [Buffer.from(JSON.stringify({ nut: this.nut, ...kq }))];
    if (!this.vanCu || this.vanCu.ketQua !== kq.ket_qua) {
      this.vanCu = { ketQua: kq.ket_qua, van: Buffer.from(JSON.stringify(kq.ket_qua)) };
    }
    const dau = JSON.stringify({ nut: this.nut, id: kq.id, ok: true });
    return [Buffer.from(`${dau.slice(0, -1)},"ket_qua":`), this.vanCu.van, Buffer.from('}')];
  }

  boKetQua(muc) {
    if (this.hopThu.get(muc.khoa) !== muc) return;
    clearTimeout(muc.hen);
    this.hopThu.delete(muc.khoa);
    this.sanSang.delete(muc.khoa);
    this.hopThuNhe.delete(muc.khoa);
    this.hopThuByte -= muc.byte;
    if (!muc.nhe) this.ghiNhatKySau();
    this.chuongViec.danh();
  }

  // One of a few senders: each takes the next result due, so a result the
  // server keeps refusing waits out its own back-off and blocks no other.
  async chayThoGui() {
    const tin = this.dung.signal;
    while (!tin.aborted) {
      if (this.sanSang.size === 0) {
        await this.chuongHopThu.doi(tin);
        continue;
      }
      await this.choHetCam();
      if (tin.aborted) break;
      const muc = this.sanSang.values().next().value;
      if (!muc) continue;
      this.sanSang.delete(muc.khoa);
      let ma = 0;
      try {
        ma = (await this.goiThan('ket-qua', muc.than, HAN_GOI_MS)).ma;
      } catch {
        ma = 0;
      }
      if (this.hopThu.get(muc.khoa) !== muc) continue;
      if (ma >= 200 && ma < 300) {
        this.boKetQua(muc);
      } else if (ma === 401 || ma === 403) {
        this.biCam();
        this.sanSang.set(muc.khoa, muc);
      } else if (tin.aborted) {
        // Kept for the last send and the journal.
        this.sanSang.set(muc.khoa, muc);
      } else if (thuLaiKetQua(ma)) {
        muc.hen = setTimeout(() => {
          muc.hen = null;
          if (this.hopThu.get(muc.khoa) !== muc) return;
          this.sanSang.set(muc.khoa, muc);
          this.chuongHopThu.danh();
        }, lichLui(muc.lan++, this.ngauNhien, this.lui));
      } else {
        // Refused for good (another 4xx): asking again would not help.
        this.boKetQua(muc);
      }
    }
  }

  // On the way out: every result not yet taken that changed something, at
  // once and within the given time; what is still not taken stays journaled.
  async guiLanCuoi(hanMs) {
    if (Date.now() < this.camDen) return;
    const ds = [...this.hopThu.values()].filter((m) => !m.nhe).slice(0, 64);
    await Promise.all(ds.map(async (muc) => {
      try {
        const tl = await this.fetchFn(`${this.goc}/api/may-chay/ket-qua`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
          body: muc.than,
          signal: AbortSignal.timeout(hanMs),
        });
        if (tl.status >= 200 && tl.status < 300) this.boKetQua(muc);
      } catch {
        // journaled
      }
    }));
  }

  // The journal: results not yet taken of jobs that changed something, so a
  // job delivered again after a restart gets the answer of the work already
  // done. DevTools addresses are left out: they die with this process.
  noiDungNhatKy() {
    const ds = [];
    for (const muc of this.hopThu.values()) {
      if (muc.nhe) continue;
      const kq = { ...muc.kq };
      if (kq.ket_qua && typeof kq.ket_qua === 'object') {
        const { devtools, cong, ...con } = kq.ket_qua;
        kq.ket_qua = con;
      }
      ds.push(kq);
    }
    return ds.slice(-this.gioi.nhatKySo);
  }

  ghiNhatKySau() {
    if (!this.tepNhatKy || this.henNhatKy) return;
    this.henNhatKy = setTimeout(() => this.luuNhatKyNgay(), NHAT_KY_TRE_MS);
  }

  luuNhatKyNgay() {
    if (!this.tepNhatKy) return;
    clearTimeout(this.henNhatKy);
    this.henNhatKy = null;
    try {
      const ds = this.noiDungNhatKy();
      if (ds.length === 0) {
        fs.rmSync(this.tepNhatKy, { force: true });
      } else {
        fs.mkdirSync(path.dirname(this.tepNhatKy), { recursive: true, mode: 0o700 });
        ghiTepTronVen(this.tepNhatKy, JSON.stringify({ ket_qua: ds }));
      }
    } catch (e) {
      console.error(`may-chay: khong ghi duoc nhat ky ket qua: ${loiCua(e)}`);
    }
  }

  napNhatKy() {
    let d;
    try {
      d = JSON.parse(fs.readFileSync(this.tepNhatKy, 'utf8'));
    } catch (e) {
      if (e.code !== 'ENOENT') console.error(`may-chay: bo qua nhat ky ket qua hong: ${loiCua(e)}`);
      return;
    }
    const ds = d && typeof d === 'object' && Array.isArray(d.ket_qua) ? d.ket_qua : [];
    for (const kq of ds.slice(-this.gioi.nhatKySo)) {
      if (!laKetQuaNhatKy(kq)) continue;
      const sach = kq.ok ? { id: kq.id, ok: true, ket_qua: kq.ket_qua } : { id: kq.id, ok: false, loi: kq.loi };
      this.xong(sach, false);
    }
    // Written at once when something was dropped, so a bad entry is not read again.
    if (ds.length > 0) this.luuNhatKyNgay();
  }

  baoSom() {
    this.canBao = true;
    if (this.doiBao) this.doiBao();
  }

  baoCao() {
    const q = this.quanLy;
    return { pid: process.pid, gioi_han: q ? q.gioiHan : undefined, ho_so: q ? q.trangThai() : [] };
  }

  // State reports: at once after a change, and every CHU_KY_BAO_MS as a sign
  // of life. A failed report is not repeated: the next one supersedes it.
  async chayVongBao() {
    while (!this.dung.signal.aborted) {
      await this.choHetCam();
      if (this.dung.signal.aborted) break;
      this.canBao = false;
      try {
        const { ma } = await this.goi('bao', this.baoCao(), HAN_GOI_MS);
        if (ma === 401 || ma === 403) this.biCam();
      } catch {
        // unreachable: the next round tries again
      }
      if (this.canBao || this.dung.signal.aborted) continue;
      let hen;
      await this.choDanh((danh) => {
        this.doiBao = danh;
        hen = setTimeout(danh, this.chuKyBaoMs);
      });
      clearTimeout(hen);
      this.doiBao = null;
    }
  }

  // A local open or cookie import, asked of the central first: it answers
  // the options to use, or refuses with `loi` (docs/runner-protocol.md).
  async hoiCucBo(lam, hoSo, yeuCau) {
    if (Date.now() < this.camDen) throw new Error('trung tam da tu choi token cua may chay nay');
    let tl;
    try {
      tl = await this.goi('cuc-bo', { ho_so: hoSo, lam, yeu_cau: yeuCau }, HAN_GOI_MS);
    } catch {
      throw new Error('khong hoi duoc trung tam');
    }
    if (tl.ma === 401 || tl.ma === 403) {
      this.biCam();
      throw new Error('trung tam tu choi token cua may chay nay');
    }
    let d = null;
    try {
      d = JSON.parse(tl.than);
    } catch {
      // named below
    }
    if (d && typeof d === 'object' && typeof d.loi === 'string') throw new Error(`trung tam tu choi: ${d.loi.slice(0, 300)}`);
    if (tl.ma !== 200 || !d || typeof d.tuy_chon !== 'object' || !d.tuy_chon || Array.isArray(d.tuy_chon)) {
      throw new Error(`tra loi cua trung tam khong dung (${tl.ma})`);
    }
    return { tuy_chon: d.tuy_chon };
  }

  // One last report on the way out, within the given time.
  async baoLanCuoi(hanMs) {
    if (Date.now() < this.camDen) return;
    try {
      const tin = AbortSignal.timeout(hanMs);
      await this.fetchFn(`${this.goc}/api/may-chay/bao`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ nut: this.nut, ...this.baoCao(), ket_thuc: true }),
        signal: tin,
      });
    } catch {
      // best effort
    }
  }
}

module.exports = { KetNoi, ghiTepTronVen, nguMacDinh, lichLui, lichCam, phanLoai, kiemTraGoc, thuLaiKetQua, LUI, CAM, TEP_NHAT_KY };

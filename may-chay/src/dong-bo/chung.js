'use strict';
// What the sync's parts share: limits, the clock, errors, the manifest's
// shape, file-system helpers that flush what they change, a task queue.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { tenKhuc, maHoa, moNiem, nenKhucNgay } = require('../ma-hoa');
const { goiHopLe } = require('./goi');
const { nguMacDinh: ngu } = require('../giao-thuc');

const LAT_GOI = 2000;            // chunk names per call to the server

// Time and timers of the sync flow; a simulation passes its own. bayGio is
// the wall clock (times shown and stored); donDieu only ever moves forward at
// a steady rate, and is what ages are measured on (a lease's), as the wall
// clock can be set back or forward between two readings.
const DONG_HO_THAT = Object.freeze({
  bayGio: () => Date.now(),
  donDieu: () => performance.now(),
  lap(fn, ms) {
    const h = setInterval(fn, ms);
    h.unref();
    return h;
  },
  huyLap: (h) => clearInterval(h),
  ngu: (ms, tin) => ngu(ms, tin),
});

class LoiDongBo extends Error {}
class LoiXungDot extends LoiDongBo {
  constructor(loi, xungDot) {
    super(loi);
    this.xungDot = xungDot;
  }
}

// The manifest's associated data names the profile, its version and the one
// it was made from: a manifest served under another version or profile does
// not decrypt.
const kemManifest = (id, phienBan) => `manifest ${id} phien-ban ${phienBan} tu ${phienBan - 1}`;
// A manifest sealed for version phienBan, compressed where that saves (the
// same rule as a chunk), and its text back from the sealed bytes, opened
// into at most MANIFEST_MO_TOI_DA. Throws when it does not decrypt.
const MANIFEST_MO_TOI_DA = 64 * 1024 * 1024;
function niemManifest(khoa, chu, id, phienBan) {
  const [b, kem] = nenKhucNgay(Buffer.from(chu), kemManifest(id, phienBan), 4);
  return maHoa(khoa, b, kem);
}
function moGoiManifest(khoa, goi, id, phienBan) {
  return moNiem(khoa, goi, kemManifest(id, phienBan), MANIFEST_MO_TOI_DA).toString('utf8');
}
// The largest encrypted manifest the server accepts; the runner commits
// nothing bigger, so every version it commits it can read back.
const MANIFEST_TOI_DA = 16 * 1024 * 1024;
// Chunk addresses are good for 10 minutes; older than this, they are asked
// for again before use.
const URL_CU_MS = 5 * 60 * 1000;
const dongBoTep = promisify(fs.fsync);
const dauGio = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\..*/, '');
const dauCua = (chu) => crypto.createHash('sha256').update(chu).digest('hex');
// Which key a chunk cache was made under, without keeping the key.
const dauKhoa = (khoa) => tenKhuc(khoa, Buffer.from('kestrova bo nho chup'));
// Seconds to set a file's time to t ms so that it reads back as t: t / 1000
// may land a hair below (the time is cut to whole nanoseconds), and the next
// snapshot would see t - 1, a change.
function giayCua(t) {
  const s = t / 1000;
  const ns = Math.trunc((s - Math.trunc(s)) * 1e9);
  return Math.floor(ns / 1e6) === ((t % 1000) + 1000) % 1000 ? s : s + 5e-7;
}
// What the server's history shows of a version (it cannot read the manifest).
const thongKe = (m) => ({ kich_thuoc: m.tep.reduce((s, t) => s + t.n, 0), so_tep: m.tep.length });

// A manifest path must stay inside the profile: relative, no "." or "..".
function duongAnToan(d) {
  return typeof d === 'string' && d.length > 0 && d.length < 4096 && !d.includes('\0') && !d.startsWith('/')
    && d.split('/').every((p) => p !== '' && p !== '.' && p !== '..');
}

const soNguyen = (n) => Number.isSafeInteger(n) && n >= 0;

// The shape a download relies on: safe paths, numbers where numbers go, each
// file's size the sum of its chunks, and each chunk one length wherever it is
// used, in a pack too (two lengths would assemble a file from the wrong bytes).
function manifestHopLe(m) {
  if (!m || !Array.isArray(m.tep) || !Array.isArray(m.thu_muc)) return false;
  if (!m.thu_muc.every((t) => t && duongAnToan(t.d) && soNguyen(t.m))) return false;
  const doDai = new Map();
  for (const t of m.tep) {
    if (!t || !duongAnToan(t.d) || !soNguyen(t.m) || !Number.isFinite(t.t) || !soNguyen(t.n) || !Array.isArray(t.k)) {
      return false;
    }
    let tong = 0;
    for (const c of t.k) {
      if (!Array.isArray(c) || typeof c[0] !== 'string' || !/^[0-9a-f]{64}$/.test(c[0]) || !soNguyen(c[1]) || c[1] === 0) {
        return false;
      }
      if (doDai.has(c[0]) && doDai.get(c[0]) !== c[1]) return false;
      doDai.set(c[0], c[1]);
      tong += c[1];
    }
    if (tong !== t.n) return false;
  }
  return goiHopLe(m, doDai);
}

// A directory entry (a rename, a new file) reaches the disk with its directory.
function dongBoThuMuc(p) {
  let fd;
  try {
    fd = fs.openSync(p, 'r');
  } catch {
    return;  // gone: nothing of it left to flush
  }
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Renamed, and both directories flushed.
function doiTen(tu, den) {
  fs.renameSync(tu, den);
  dongBoThuMuc(path.dirname(den));
  if (path.dirname(tu) !== path.dirname(den)) dongBoThuMuc(path.dirname(tu));
}

// Every file of a snapshot flushed (at most four at a time), then every
// directory holding them, up to the profile's own entry: what a version
// commits is durable here before the journal names it, or a power cut would
// leave the journal naming bytes the disk never got.
// daXa(path): the file is on the disk already (flushed since it last
// changed), and is passed over.
async function xaHoSo(thuMuc, manifest, daXa = () => false) {
  // Only the flush waits on the disk; open and close take microseconds
  // and are made directly (a file with nothing dirty costs one pool hop).
  const hang = new HangGui(4);
  for (const t of manifest.tep) {
    if (daXa(t.d)) continue;
    hang.them(async () => {
      const fd = fs.openSync(path.join(thuMuc, t.d), 'r');
      try {
        await new Promise((res, rej) => fs.fsync(fd, (e) => (e ? rej(e) : res())));
      } finally {
        fs.closeSync(fd);
      }
    });
  }
  await hang.het();
  const thuMucCon = new Set(['.', ...manifest.thu_muc.map((t) => t.d), ...manifest.tep.map((t) => path.dirname(t.d))]);
  for (const d of thuMucCon) dongBoThuMuc(path.join(thuMuc, d));
  dongBoThuMuc(path.dirname(thuMuc));
}

function coNoiDung(thuMuc) {
  try {
    return fs.readdirSync(thuMuc).length > 0;
  } catch {
    return false;
  }
}

// Tasks run as they arrive, at most n at a time and, past the first, at
// most tran bytes (the sum of their nang) in flight: many small transfers
// keep a slow link's round trips filled, a few large ones bound the memory.
// The first failure stops new ones from starting and is thrown by kiemLoi()
// and het().
class HangGui {
  constructor(n, tran = Infinity) {
    this.n = n;
    this.tran = tran;
    this.dang = 0;
    this.bay = 0;
    this.cho = [];
    this.loi = null;
    this.doi = [];
  }

  them(fn, nang = 0) {
    this.cho.push([fn, nang]);
    this.chay();
  }

  chay() {
    while (this.dang < this.n && this.cho.length > 0 && this.loi === null
      && (this.dang === 0 || this.bay + this.cho[0][1] <= this.tran)) {
      const [fn, nang] = this.cho.shift();
      this.dang++;
      this.bay += nang;
      fn().catch((e) => {
        if (this.loi === null) this.loi = e;
      }).finally(() => {
        this.dang--;
        this.bay -= nang;
        this.chay();
        for (const r of this.doi.splice(0)) r();
      });
    }
  }

  kiemLoi() {
    if (this.loi) throw this.loi;
  }

  // Drops what has not started and waits for what has, whatever its outcome.
  async bo() {
    this.cho.length = 0;
    await this.het().catch(() => {});
  }

  // Until every task given so far has started (or one failed).
  async daChay() {
    while (this.cho.length > 0 && this.loi === null && this.dang > 0) await new Promise((r) => this.doi.push(r));
    this.kiemLoi();
  }

  async het() {
    while (this.dang > 0) await new Promise((r) => this.doi.push(r));
    this.kiemLoi();
  }
}

function lat(ds, n) {
  const ra = [];
  for (let i = 0; i < ds.length; i += n) ra.push(ds.slice(i, i + n));
  return ra;
}

module.exports = { LAT_GOI, DONG_HO_THAT, LoiDongBo, LoiXungDot, kemManifest, niemManifest, moGoiManifest,
  MANIFEST_MO_TOI_DA, MANIFEST_TOI_DA, URL_CU_MS, dongBoTep, dauGio, dauCua, dauKhoa, giayCua, thongKe, duongAnToan,
  soNguyen, manifestHopLe, dongBoThuMuc, doiTen, xaHoSo, coNoiDung, HangGui, lat };

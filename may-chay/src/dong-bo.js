'use strict';
// Synced profiles (docs/sync-protocol.md): a lease from the central server
// before the browser starts, renewed while it runs; after it has exited, a
// snapshot whose missing chunks are uploaded and whose manifest is committed
// on the version it started from; on open, only the missing chunks come down,
// the profile is put together beside the old one, every chunk checked, and
// swapped in by rename. What must survive a restart (an upload not yet
// committed, a swap half done, a conflict) is in a journal under KV_HOME.

const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { chup, khucCua, docKhuc, dauTep } = require('./chup');
const { taoKhoa, tenKhuc, maHoa, maHoaPhan, giaiMa, moKhuc } = require('./ma-hoa');
const { NhatKy } = require('./nhat-ky');
const { lichLui, nguMacDinh: ngu } = require('./giao-thuc');

const LAT_GOI = 2000;            // chunk names per call to the server
const LO_HOI = 32;               // names of freshly read chunks per check during a snapshot
const LUI_TAI_LEN = { goc: 2000, tran: 60000 };
const TIEN_DO_MS = 250;          // progress reports at most this often
const MO_SAN_TOI_DA = 32;        // files kept open while their chunks come down

// The named steps of a sync: every change on disk and every call to the
// server, in open, swap, close, commit and conflict, in the order a flow meets
// them. sau(ten) runs right after each, so a test can stop the runner at any.
const BUOC = Object.freeze([
  // repair at start or before an open
  'khoi-phuc:cu-ra',        // a half-done swap: the old copy moved aside
  'khoi-phuc:moi-vao',      // ... the staged copy renamed into place
  'khoi-phuc:cu-giu',       // ... the old copy moved to xung-dot/
  'khoi-phuc:nhat-ky',      // ... the journal says the swap is done
  'khoi-phuc:xung-dot',     // a half-done conflict move: the copy renamed
  'khoi-phuc:xung-dot-nhat-ky', // ... the journal records the conflict
  'khoi-phuc:tam-nhat-ky',  // the journal names where a staging leftover goes
  'khoi-phuc:tam-giu',      // ... and it is moved there, under xung-dot/
  // lease
  'thue',                   // lease taken or renewed
  'tra',                    // lease given back
  // open
  'ban',                    // the server's latest version asked
  'tai-ve:tam',             // staging directory made
  'tai-ve:tao-tep',         // staged directories and empty files made
  'tai-ve:lay',             // chunk addresses answered
  'tai-ve:khuc',            // a chunk written into the staged copy
  'tai-ve:tep',             // a staged file complete and flushed
  'doi-cho:y-dinh',         // the swap's intent journaled
  'doi-cho:cu-ra',          // the old copy renamed aside
  'doi-cho:moi-vao',        // the staged copy renamed into place
  'doi-cho:cu-giu',         // the old copy moved to xung-dot/ (kept)
  'doi-cho:cu-xoa',         // the old copy removed (it is the synced one)
  'doi-cho:nhat-ky',        // the journal has the new version
  'doi-cho:bo-nho',         // the chunk cache written
  'mo:cho-tai-len',         // the journal marks the upload pending
  // close
  'tai-len:can',            // the store's missing chunks answered
  'tai-len:gui',            // a chunk stored
  'tai-len:bo-nho',         // the chunk cache written
  'tai-len:chot',           // the commit answered
  'tai-len:ban',            // after a refused commit, the server's latest asked
  'tai-len:nhat-ky',        // the journal has the committed version
  // conflict
  'xung-dot:y-dinh',        // the move aside journaled
  'xung-dot:doi-ten',       // the local copy renamed aside
  'xung-dot:nhat-ky',       // the journal records the conflict
  // delete
  'xoa:nhat-ky',            // the profile's record dropped
]);
const BUOC_CO = new Set(BUOC);

// KV_GIET_SAU=<step>[#n]: the runner kills itself (SIGKILL) right after the
// n-th time it meets that step (the first by default). For the crash tests.
function gietSauTuMoiTruong(env = process.env) {
  const dat = env.KV_GIET_SAU;
  if (!dat) return null;
  const [ten, lan] = dat.split('#');
  if (!BUOC_CO.has(ten)) throw new Error(`KV_GIET_SAU: khong co buoc ${ten}`);
  let con = Number(lan) || 1;
  return (b) => {
    if (b === ten && --con === 0) process.kill(process.pid, 'SIGKILL');
  };
}

// Time and timers of the sync flow; a simulation passes its own.
const DONG_HO_THAT = Object.freeze({
  bayGio: () => Date.now(),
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
// The largest encrypted manifest the server accepts; the runner commits
// nothing bigger, so every version it commits it can read back.
const MANIFEST_TOI_DA = 16 * 1024 * 1024;
// Chunk addresses are good for 10 minutes; older than this, they are asked
// for again before use.
const URL_CU_MS = 5 * 60 * 1000;
const dongBoTep = promisify(fs.fsync);
const dauGio = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\..*/, '');
const dauCua = (chu) => crypto.createHash('sha256').update(chu).digest('hex');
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
// used (two lengths would assemble a file from the wrong bytes).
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
  return true;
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

function coNoiDung(thuMuc) {
  try {
    return fs.readdirSync(thuMuc).length > 0;
  } catch {
    return false;
  }
}

// Tasks run as they arrive, at most n at a time; the first failure stops
// new ones from starting and is thrown by kiemLoi() and het().
class HangGui {
  constructor(n) {
    this.n = n;
    this.dang = 0;
    this.cho = [];
    this.loi = null;
    this.doi = [];
  }

  them(fn) {
    this.cho.push(fn);
    this.chay();
  }

  chay() {
    while (this.dang < this.n && this.cho.length > 0 && this.loi === null) {
      const fn = this.cho.shift();
      this.dang++;
      fn().catch((e) => {
        if (this.loi === null) this.loi = e;
      }).finally(() => {
        this.dang--;
        this.chay();
        if (this.dang === 0) for (const r of this.doi.splice(0)) r();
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

class DongBo extends EventEmitter {
  // buoc(ten): called right after each named step (BUOC); may throw.
  constructor({ home, kho, ngauNhien = Math.random, luiTaiLen = LUI_TAI_LEN, dongHo = DONG_HO_THAT,
    buoc = gietSauTuMoiTruong() }) {
    super();
    this.dongHo = dongHo;
    this.buoc = buoc;
    this.goc = path.join(home, 'dong-bo');
    this.thuMucXungDot = path.join(home, 'xung-dot');
    this.kho = kho;
    this.ngauNhien = ngauNhien;
    this.luiTaiLen = luiTaiLen;
    this.nhatKy = new NhatKy(path.join(this.goc, 'nhat-ky.json'));
    this.thue = new Map();      // id -> { ma, khoa, ttl, hen, mat }
    this.dangDay = new Map();   // id -> the generation of its running upload loop
    this.theHe = new Map();     // id -> generation: an open or a delete starts a new one
    this.xepCua = new Map();    // id -> the profile queue its upload loop last ran in
    this.tienDoCuoi = new Map();
    this.dung = new AbortController();
  }

  sau(ten) {
    if (!BUOC_CO.has(ten)) throw new Error(`buoc dong bo khong co trong bang: ${ten}`);
    if (this.buoc) this.buoc(ten);
  }

  // -- progress

  bao(id, tienDo, ngay = false) {
    const bayGio = this.dongHo.bayGio();
    const truoc = this.tienDoCuoi.get(id) || 0;
    if (!ngay && bayGio - truoc < TIEN_DO_MS) return;
    this.tienDoCuoi.set(id, bayGio);
    this.emit('tien-do', id, { ...tienDo, phien_ban: (this.nhatKy.lay(id) || {}).phien_ban || 0, luc: bayGio });
  }

  // -- leases

  // Takes the lease (between sessions: no browser runs on the profile). A
  // lease id we held and lost is not sent again.
  async layThue(id) {
    const cu = this.thue.get(id);
    let d;
    const hoi = this.dongHo.bayGio();
    try {
      d = await this.kho.thue(id, cu && !cu.mat ? cu.ma : undefined);
    } catch (e) {
      if (!cu || cu.mat || e.ma !== 409 || (e.than && e.than.ly_do === 'dang-mo')) throw e;
      cu.mat = true;
      d = await this.kho.thue(id, undefined);
    }
    this.sau('thue');
    const khoa = taoKhoa(Buffer.from(String(d.khoa), 'base64'));
    const ttl = Number(d.ttl) > 0 ? Number(d.ttl) : 30;
    if (cu) this.dongHo.huyLap(cu.hen);
    // xacNhan: when the last request the server kept it for was sent.
    const t = { ma: String(d.ma), khoa, ttl, phienBanTrungTam: d.phien_ban, mat: false, xacNhan: hoi };
    // Renewed three times per TTL, so one lost renewal does not lose the lease.
    // A renewal refused, or answered with another lease id (ours had lapsed
    // and a new one was made), means the lease was lost meanwhile: reported,
    // never adopted; the close then meets the conflict rules.
    const mat = (loi) => {
      if (t.mat) return;
      t.mat = true;
      this.dongHo.huyLap(t.hen);
      this.bao(id, { giai_doan: 'mat-thue', xong: 0, tong: 0, loi }, true);
    };
    t.hen = this.dongHo.lap(() => {
      if (t.mat) return;
      const luc = this.dongHo.bayGio();
      this.kho.thue(id, t.ma).then((r) => {
        this.sau('thue');
        if (String(r.ma) !== t.ma) mat('trung tam cap ma thue moi: thue cu da mat');
        else t.xacNhan = Math.max(t.xacNhan, luc);
      }, (e) => {
        if (e.ma === 409) mat(e.message);
      }).catch(() => {});  // a step hook that throws here stops nothing else
    }, Math.max(200, (ttl * 1000) / 3));
    this.thue.set(id, t);
    return t;
  }

  async traThue(id) {
    const t = this.thue.get(id);
    if (!t) return;
    this.dongHo.huyLap(t.hen);
    this.thue.delete(id);
    try {
      await this.kho.tra(id, t.ma);
      this.sau('tra');
    } catch {
      // it expires by itself
    }
  }

  // -- open

  // Before the browser starts, in the profile's queue. Throws LoiDongBo with
  // the text the job's result carries.
  async truocMo(id, thuMuc) {
    await this.tiepQuan(id, thuMuc);
    try {
      const rec = this.nhatKy.lay(id) || {};
      if (rec.cho_tai_len && coNoiDung(thuMuc)) {
        try {
          await this.taiLen(id, thuMuc);
        } catch (e) {
          if (e instanceof LoiXungDot) throw e;
          throw new LoiDongBo(`ban truoc cua ho so chua tai len duoc: ${e.message}`);
        }
      }
      const ban = await this.kho.ban(id);
      this.sau('ban');
      const coSan = (this.nhatKy.lay(id) || {}).phien_ban || 0;
      const phienBan = Number(ban.phien_ban) || 0;
      // Never backwards: a server behind this machine (rolled back, or a
      // replay) is not followed.
      if (phienBan < coSan) {
        throw new LoiDongBo(`trung tam tra phien ban ${phienBan}, cu hon phien ban ${coSan} da co tren may nay`);
      }
      // A missing or empty directory is downloaded, whatever the journal says.
      if (phienBan > 0 && (phienBan !== coSan || !coNoiDung(thuMuc))) {
        await this.taiVe(id, thuMuc, ban);
      } else {
        this.bao(id, { giai_doan: 'xong', xong: 0, tong: 0 }, true);
      }
      // A download can outlive the lease while renewals go unanswered: the
      // browser starts only on a lease the server kept within a third of its TTL.
      // A clock set back since then counts as stale.
      const t = this.thue.get(id);
      const troi = this.dongHo.bayGio() - t.xacNhan;
      if (t.mat || troi < 0 || troi > (t.ttl * 1000) / 3) await this.layThue(id);
      // From here the browser changes the files: they go up after it exits.
      this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), cho_tai_len: true });
      this.sau('mo:cho-tai-len');
    } catch (e) {
      if (e instanceof LoiXungDot) {
        const x = this.xungDot(id, thuMuc, e.xungDot);
        await this.traThue(id);
        throw new LoiXungDot(`xung dot dong bo: ban tren may nay (sua tu phien ban ${x.ban_may.goc}) khac phien ban `
          + `${x.ban_trung_tam.phien_ban} tren trung tam; ban cua may giu o ${x.ban_may.ban_sao}`, x);
      }
      await this.traThue(id);
      this.tiepTucTaiLen(id, thuMuc);
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`dong bo ho so loi: ${e.message}`);
    }
  }

  async taiVe(id, thuMuc, ban) {
    const { khoa, ma } = this.thue.get(id);
    const chuManifest = this.moManifest(id, khoa, ban);
    if (chuManifest === null) throw new LoiDongBo(`manifest phien ban ${ban.phien_ban} hong (khong giai ma duoc)`);
    let manifest;
    try {
      manifest = JSON.parse(chuManifest);
    } catch {
      manifest = null;
    }
    if (!manifestHopLe(manifest)) throw new LoiDongBo(`manifest phien ban ${ban.phien_ban} sai dang`);
    const can = khucCua(manifest);
    // Where each chunk goes: (file, offset) pairs, a chunk shared by files or
    // repeated in one going to each place.
    const cho = new Map();
    for (const t of manifest.tep) {
      let tu = 0;
      for (const [ten, dai] of t.k) {
        if (!cho.has(ten)) cho.set(ten, []);
        cho.get(ten).push({ d: t.d, tu });
        tu += dai;
      }
    }
    // Chunks already here (the old copy of this profile) are not downloaded.
    let coSan = new Map();
    // A local copy that differs from what was last synced here (opened
    // without sync, or never synced) is kept aside rather than replaced.
    let giuLai = false;
    if (fs.existsSync(thuMuc)) {
      const c = await chup(thuMuc, khoa, { cu: this.docBoNho(id) });
      coSan = c.noi;
      giuLai = c.manifest.tep.length > 0 && dauCua(JSON.stringify(c.manifest)) !== (this.nhatKy.lay(id) || {}).dau;
    }
    const thieu = [...can.keys()].filter((k) => !coSan.has(k));
    const tong = thieu.reduce((s, k) => s + can.get(k), 0);
    let xong = 0;
    this.bao(id, { giai_doan: 'tai-ve', xong, tong }, true);
    fs.mkdirSync(path.join(this.goc, 'tam'), { recursive: true, mode: 0o700 });
    const tam = fs.mkdtempSync(path.join(this.goc, 'tam', `${id}-`));
    this.sau('tai-ve:tam');
    const moi = path.join(tam, 'ho-so');
    // A file is flushed to disk as soon as its last chunk is in, while the
    // rest still downloads, so the swap waits for little more than the last
    // file. Three at a time: a flush holds one of the pool's four threads,
    // and the chunk writes need one left.
    const boNho = {};
    const hoanTat = new HangGui(3);
    const conLai = new Map(manifest.tep.map((t) => [t.d, t]));
    const choGhi = new Map(manifest.tep.map((t) => [t.d, t.k.length]));
    const xongTep = (d) => {
      const t = conLai.get(d);
      conLai.delete(d);
      // Only the flush waits on the disk; the metadata calls take
      // microseconds and are made directly.
      hoanTat.them(async () => {
        const fd = fs.openSync(path.join(moi, d), 'r+');
        try {
          if (fs.fstatSync(fd).size !== t.n) throw new LoiDongBo(`tep ${t.d} thieu du lieu`);
          fs.fchmodSync(fd, (t.m & 0o700) || 0o600);
          const luc = giayCua(t.t);
          fs.futimesSync(fd, luc, luc);
          await dongBoTep(fd);
          boNho[t.d] = { dau: dauTep(fs.fstatSync(fd, { bigint: true })), k: t.k };
        } finally {
          fs.closeSync(fd);
        }
        this.sau('tai-ve:tep');
      });
    };
    // Every chunk is checked before it is written: downloaded ones decrypt
    // under their name and hash back to it, local ones hash back to it.
    // A file of several chunks stays open until its last one is written (a
    // few dozen at most; beyond that each write opens and closes).
    const moSan = new Map();
    const ghi = async (ten, ban) => {
      hoanTat.kiemLoi();
      if (ban.length !== can.get(ten)) throw new LoiDongBo(`khuc ${ten.slice(0, 12)} sai do dai`);
      for (const { d, tu } of cho.get(ten)) {
        let giu = moSan.get(d);
        if (!giu && choGhi.get(d) > 1 && moSan.size < MO_SAN_TOI_DA) {
          giu = fs.promises.open(path.join(moi, d), 'r+');
          moSan.set(d, giu);
        }
        const fd = await (giu || fs.promises.open(path.join(moi, d), 'r+'));
        try {
          await fd.write(ban, 0, ban.length, tu);
        } finally {
          if (!giu) await fd.close();
        }
        this.sau('tai-ve:khuc');
        const n = choGhi.get(d) - 1;
        choGhi.set(d, n);
        if (n === 0) {
          if (giu) {
            moSan.delete(d);
            await fd.close();
          }
          xongTep(d);
        }
      }
    };
    try {
      fs.mkdirSync(moi, { mode: 0o700 });
      for (const t of manifest.thu_muc) fs.mkdirSync(path.join(moi, t.d), { recursive: true, mode: 0o700 });
      for (const t of manifest.tep) {
        fs.mkdirSync(path.dirname(path.join(moi, t.d)), { recursive: true, mode: 0o700 });
        fs.writeFileSync(path.join(moi, t.d), '', { flag: 'wx', mode: 0o600 });
      }
      this.sau('tai-ve:tao-tep');
      for (const t of manifest.tep) if (t.k.length === 0) xongTep(t.d);
      for (const [ten, o] of coSan) {
        if (!can.has(ten)) continue;
        const ban = await docKhuc(o);
        if (tenKhuc(khoa, ban) !== ten) throw new LoiDongBo(`khuc ${ten.slice(0, 12)} tren may da doi`);
        await ghi(ten, ban);
      }
      const layUrl = async (phan) => {
        const { url } = await this.kho.lay(id, ma, phan);
        this.sau('tai-ve:lay');
        return { url: url || {}, luc: this.dongHo.bayGio() };
      };
      for (const phan of lat(thieu, LAT_GOI)) {
        const dot = await layUrl(phan);
        await this.kho.moiLan(phan, async (ten) => {
          // Addresses asked for long ago, or refused as expired, are asked
          // for again.
          const nhan = async (cu) => {
            const d = cu ? await layUrl([ten]) : dot;
            if (typeof d.url[ten] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
            return this.kho.nhan(d.url[ten]);
          };
          const goi = await this.voiUrlMoi(dot.luc, nhan);
          const ban = moKhuc(khoa, ten, goi);
          await ghi(ten, ban);
          xong += ban.length;
          this.bao(id, { giai_doan: 'tai-ve', xong, tong });
        });
      }
      this.bao(id, { giai_doan: 'ghep', xong, tong }, true);
      await hoanTat.het();
      if (conLai.size > 0) throw new LoiDongBo(`tep ${conLai.keys().next().value} thieu du lieu`);
      for (const t of manifest.thu_muc) await fs.promises.chmod(path.join(moi, t.d), (t.m & 0o700) || 0o700);
      // The staged entries reach the disk before anything is renamed.
      const thuMucTam = new Set([moi, ...manifest.thu_muc.map((t) => path.join(moi, t.d)),
        ...manifest.tep.map((t) => path.dirname(path.join(moi, t.d)))]);
      for (const p of thuMucTam) dongBoThuMuc(p);
      // Swap: its intent (the version, its hash, whether the old copy is
      // kept and where) is journaled first; a kill anywhere after it is
      // finished forward at the next start (khoiPhuc).
      const cu = `${tam}.cu`;
      const coCu = fs.existsSync(thuMuc);
      const doiCho = { cu: coCu ? cu : null, moi, phien_ban: ban.phien_ban, dau: dauCua(chuManifest),
        giu: coCu && giuLai, ban_giu: this.tenGiu(`${id}-ban-truoc-phien-ban-${ban.phien_ban}`) };
      this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), doi_cho: doiCho });
      this.sau('doi-cho:y-dinh');
      if (coCu) {
        doiTen(thuMuc, cu);
        this.sau('doi-cho:cu-ra');
      }
      fs.mkdirSync(path.dirname(thuMuc), { recursive: true, mode: 0o700 });
      doiTen(moi, thuMuc);
      this.sau('doi-cho:moi-vao');
      const ketThuc = { giai_doan: 'xong', xong, tong };
      if (doiCho.giu) {
        ketThuc.ban_giu = doiCho.ban_giu;
        fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
        doiTen(cu, doiCho.ban_giu);
        this.sau('doi-cho:cu-giu');
      } else if (coCu) {
        fs.rmSync(cu, { recursive: true, force: true });
        this.sau('doi-cho:cu-xoa');
      }
      this.nhatKy.dat(id, { phien_ban: ban.phien_ban, cho_tai_len: false, dau: doiCho.dau,
        da_giu: this.daGiu(id, ketThuc.ban_giu) });
      this.sau('doi-cho:nhat-ky');
      this.ghiBoNho(id, boNho);
      this.sau('doi-cho:bo-nho');
      this.bao(id, ketThuc, true);
    } catch (e) {
      this.bao(id, { giai_doan: 'loi', xong, tong, loi: e.message }, true);
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`khong tai duoc ho so tu trung tam: ${e.message}`);
    } finally {
      await Promise.allSettled([...moSan.values()].map((p) => p.then((fd) => fd.close())));
      await hoanTat.bo();
      fs.rmSync(tam, { recursive: true, force: true });
    }
  }

  // The chunk lists of the last snapshot or download, by path: files whose
  // stat is unchanged are not read again. A cache only; lost, it is rebuilt.
  tepBoNho(id) {
    return path.join(this.goc, `chup-${id}.json`);
  }

  docBoNho(id) {
    try {
      const d = JSON.parse(fs.readFileSync(this.tepBoNho(id), 'utf8'));
      return d && typeof d === 'object' ? d : null;
    } catch {
      return null;
    }
  }

  ghiBoNho(id, boNho) {
    const tep = this.tepBoNho(id);
    const tam = `${tep}.${process.pid}.tam`;
    fs.writeFileSync(tam, JSON.stringify(boNho), { mode: 0o600 });
    fs.renameSync(tam, tep);
  }

  // The kept copies the journal names that still exist, and new ones: they
  // are reported again at every start, so a kill cannot lose the report.
  daGiu(id, ...moi) {
    const cu = (this.nhatKy.lay(id) || {}).da_giu || [];
    return [...new Set([...cu, ...moi.filter(Boolean)])].filter((p) => fs.existsSync(p));
  }

  // A fresh name under xung-dot/: milliseconds and a random tag, checked.
  tenGiu(tienTo) {
    for (;;) {
      const ms = this.dongHo.bayGio();
      const the = Math.floor(this.ngauNhien() * 0x10000).toString(16).padStart(4, '0');
      const p = path.join(this.thuMucXungDot, `${tienTo}-${dauGio(ms)}${String(ms % 1000).padStart(3, '0')}-${the}`);
      if (!fs.existsSync(p)) return p;
    }
  }

  // An address older than URL_CU_MS is asked for again first; one the store
  // refuses (403: expired) is asked for again once.
  async voiUrlMoi(luc, fn) {
    const cu = this.dongHo.bayGio() - luc > URL_CU_MS;
    try {
      return await fn(cu);
    } catch (e) {
      if (e.ma !== 403 || cu) throw e;
      return fn(true);
    }
  }

  // The manifest's text, or null when it does not decrypt under its own
  // profile and version.
  moManifest(id, khoa, ban) {
    if (typeof ban.manifest !== 'string' || !soNguyen(ban.phien_ban)) return null;
    try {
      return giaiMa(khoa, Buffer.from(ban.manifest, 'base64'), kemManifest(id, ban.phien_ban)).toString('utf8');
    } catch {
      return null;
    }
  }

  // What a kill cut short, finished forward: a swap (its staged copy goes in
  // place, the old copy to xung-dot/, never deleted), a conflict move.
  khoiPhuc(id, thuMuc) {
    let rec = this.nhatKy.lay(id);
    if (rec && rec.doi_cho) {
      const { cu, moi, phien_ban: phienBan, dau, ban_giu: banGiu } = rec.doi_cho;
      fs.rmSync(this.tepBoNho(id), { force: true });
      const giu = [];
      fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
      if (moi && fs.existsSync(moi)) {
        if (fs.existsSync(thuMuc)) {
          const ra = cu && !fs.existsSync(cu) ? cu : this.tenGiu(`${id}-con-sot`);
          doiTen(thuMuc, ra);
          if (ra !== cu) giu.push(ra);
          this.sau('khoi-phuc:cu-ra');
        }
        fs.mkdirSync(path.dirname(thuMuc), { recursive: true, mode: 0o700 });
        doiTen(moi, thuMuc);
        this.sau('khoi-phuc:moi-vao');
      }
      if (cu && fs.existsSync(cu)) {
        const den = banGiu && !fs.existsSync(banGiu) ? banGiu : this.tenGiu(`${id}-ban-truoc-phien-ban-${phienBan}`);
        doiTen(cu, den);
        giu.push(den);
        this.sau('khoi-phuc:cu-giu');
      }
      // Kept before the kill, perhaps not yet reported.
      if (banGiu && fs.existsSync(banGiu) && !giu.includes(banGiu)) giu.push(banGiu);
      // The staging directory, empty now (rmdir removes nothing else).
      try {
        if (moi) fs.rmdirSync(path.dirname(moi));
      } catch {
        // not empty, or gone: the start's sweep sees to it
      }
      const { doi_cho: _, ...conLai } = rec;
      // A record from before the swap's intent carried its version: the
      // copy in place is then downloaded again at the next open.
      const moiRec = soNguyen(phienBan) ? { ...conLai, phien_ban: phienBan, cho_tai_len: false, dau }
        : { ...conLai, phien_ban: 0, dau: undefined };
      moiRec.da_giu = this.daGiu(id, ...giu);
      this.nhatKy.dat(id, moiRec);
      this.sau('khoi-phuc:nhat-ky');
      for (const p of giu) this.bao(id, { giai_doan: 'khoi-phuc', xong: 0, tong: 0, ban_giu: p }, true);
      rec = moiRec;
    }
    if (rec && rec.xung_dot_dang) {
      const x = rec.xung_dot_dang;
      if (fs.existsSync(thuMuc) && !fs.existsSync(x.ban_may.ban_sao)) {
        fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
        doiTen(thuMuc, x.ban_may.ban_sao);
        this.sau('khoi-phuc:xung-dot');
      }
      this.ketThucXungDot(id, x, 'khoi-phuc:xung-dot-nhat-ky');
    }
  }

  // At start only (no download runs then): staging directories a kill left
  // behind and no journaled swap names are moved aside and reported.
  gomConSot() {
    const tam = path.join(this.goc, 'tam');
    let ten = [];
    try {
      ten = fs.readdirSync(tam);
    } catch {
      return;
    }
    for (const t of ten) {
      const id = t.replace(/-[^-]{6}(\.cu)?$/, '');
      fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
      const den = this.tenGiu(`${id}-con-sot`);
      // Journaled first, so a kill after the move still has it reported.
      this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), da_giu: [...this.daGiu(id), den] });
      this.sau('khoi-phuc:tam-nhat-ky');
      doiTen(path.join(tam, t), den);
      this.sau('khoi-phuc:tam-giu');
      this.bao(id, { giai_doan: 'khoi-phuc', xong: 0, tong: 0, ban_giu: den }, true);
    }
  }

  // -- close

  // Snapshot, upload what the store lacks, commit on the version we started
  // from. Needs the lease.
  async taiLen(id, thuMuc) {
    const { khoa, ma } = this.thue.get(id);
    const rec = this.nhatKy.lay(id) || {};
    const goc = rec.phien_ban || 0;
    this.bao(id, { giai_doan: 'chup', xong: 0, tong: 0 }, true);
    // The snapshot and the upload overlap: each batch of new chunk names is
    // checked with the store as soon as it is known, and what the store lacks
    // goes up (at most DONG_THOI at a time) while the snapshot goes on. Names
    // of freshly read chunks go in small batches, so the first uploads start
    // early; names taken from the stat cache (files unchanged, so the store
    // most likely has them) wait for a full batch. The checks run one after
    // another but the snapshot does not wait for them. Chunks are read back
    // from the files when their turn comes, so memory holds only the
    // transfers in flight. A chunk read back is hashed again: a file changed
    // since the snapshot fails the attempt rather than storing bytes under
    // a name they do not have (the store never replaces a stored name).
    const hang = new HangGui(this.kho.dongThoi);
    let lo = [];
    let loMoi = 0;
    let xong = 0;
    let tong = 0;
    let hoi = Promise.resolve();
    let loiHoi = null;
    const hoiCan = async (ten) => {
      const d = await this.kho.can(id, ma, ten);
      this.sau('tai-len:can');
      return { thieu: new Set(d.thieu || []), url: d.url || {}, luc: this.dongHo.bayGio() };
    };
    const guiLo = async (phan) => {
      const dot = await hoiCan(phan.map(([k]) => k));
      for (const [k, o] of phan) {
        if (!dot.thieu.has(k)) continue;
        if (typeof dot.url[k] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
        tong += o.dai;
        hang.them(async () => {
          // Addresses are asked for again when old or refused as expired.
          await this.voiUrlMoi(dot.luc, async (cu) => {
            const d = cu ? await hoiCan([k]) : dot;
            if (!d.thieu.has(k)) return;
            if (typeof d.url[k] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
            const ban = await docKhuc(o);
            if (tenKhuc(khoa, ban) !== k) {
              throw new LoiDongBo(`tep ${path.relative(thuMuc, o.tep)} doi trong luc tai len`);
            }
            await this.kho.gui(d.url[k], maHoaPhan(khoa, ban, k));
            this.sau('tai-len:gui');
          });
          xong += o.dai;
          this.bao(id, { giai_doan: 'tai-len', xong, tong });
        });
      }
    };
    const datLo = () => {
      const phan = lo;
      lo = [];
      loMoi = 0;
      if (phan.length === 0) return;
      hoi = hoi.then(() => (loiHoi === null ? guiLo(phan) : undefined)).catch((e) => {
        if (loiHoi === null) loiHoi = e;
      });
    };
    let ketQua;
    // The cache is written as the snapshot knows each file's chunks (the
    // store is still asked about every name), so a retry reads again only
    // what changed.
    const cu = this.docBoNho(id);
    const boNhoDo = {};
    try {
      ketQua = await chup(thuMuc, khoa, {
        cu,
        boNho: boNhoDo,
        khiMoi: async (k, o, daBiet) => {
          if (loiHoi) throw loiHoi;
          hang.kiemLoi();
          lo.push([k, o]);
          if (!daBiet) loMoi++;
          if (loMoi >= LO_HOI || lo.length >= LAT_GOI) datLo();
        },
      });
      datLo();
    } finally {
      if (Object.keys(boNhoDo).length > 0) {
        this.ghiBoNho(id, ketQua ? boNhoDo : { ...cu, ...boNhoDo });
        this.sau('tai-len:bo-nho');
      }
      await hoi;
      await hang.het();
    }
    if (loiHoi) throw loiHoi;
    const { manifest, noi } = ketQua;
    const chu = JSON.stringify(manifest);
    const dau = dauCua(chu);
    if (rec.dau === dau) {
      this.nhatKy.dat(id, { ...rec, cho_tai_len: false });
      this.sau('tai-len:nhat-ky');
      this.bao(id, { giai_doan: 'xong', xong, tong }, true);
      return;
    }
    const goi = maHoa(khoa, Buffer.from(chu), kemManifest(id, goc + 1));
    if (goi.length > MANIFEST_TOI_DA) {
      throw new LoiDongBo(`ho so qua nhieu tep: manifest ${goi.length} byte, trung tam nhan toi da ${MANIFEST_TOI_DA}`);
    }
    let kq;
    try {
      kq = await this.kho.chot(id, ma, goc, goi.toString('base64'), [...noi.keys()], thongKe(manifest));
      this.sau('tai-len:chot');
    } catch (e) {
      if (!e.than || e.than.ly_do !== 'xung-dot') throw e;
      // A commit whose answer was lost and is sent again is refused as stale:
      // the server's latest is then ours, and is adopted.
      const moiNhat = await this.kho.ban(id);
      this.sau('tai-len:ban');
      const chuTT = Number(moiNhat.phien_ban) > goc ? this.moManifest(id, khoa, moiNhat) : null;
      if (chuTT === null || dauCua(chuTT) !== dau) {
        throw new LoiXungDot(e.message, { goc, trung_tam: Number(moiNhat.phien_ban) || e.than.phien_ban });
      }
      kq = { phien_ban: Number(moiNhat.phien_ban) };
    }
    this.nhatKy.dat(id, { phien_ban: kq.phien_ban, cho_tai_len: false, dau, da_giu: this.daGiu(id) });
    this.sau('tai-len:nhat-ky');
    this.bao(id, { giai_doan: 'xong', xong, tong }, true);
  }

  // Our copy and the server's newest both changed since the common version:
  // ours moves aside under a name that says so, nothing is opened over it.
  // The move is journaled before it is made; a kill in between is finished
  // by khoiPhuc.
  xungDot(id, thuMuc, { goc, trung_tam: trungTam }) {
    const banSao = this.tenGiu(`${id}-tu-phien-ban-${goc}`);
    const xungDot = { ban_may: { goc, ban_sao: banSao }, ban_trung_tam: { phien_ban: trungTam },
      luc: this.dongHo.bayGio() };
    this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), cho_tai_len: false, xung_dot_dang: xungDot });
    this.sau('xung-dot:y-dinh');
    fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
    if (fs.existsSync(thuMuc)) doiTen(thuMuc, banSao);
    this.sau('xung-dot:doi-ten');
    this.ketThucXungDot(id, xungDot, 'xung-dot:nhat-ky');
    return xungDot;
  }

  ketThucXungDot(id, xungDot, buoc) {
    fs.rmSync(this.tepBoNho(id), { force: true });
    const { xung_dot_dang: _, ...rec } = this.nhatKy.lay(id) || {};
    // The version stays: the next open downloads (the directory is gone),
    // and never below it.
    this.nhatKy.dat(id, { ...rec, cho_tai_len: false, xung_dot: xungDot });
    this.sau(buoc);
    this.bao(id, { giai_doan: 'xung-dot', xong: 0, tong: 0 }, true);
    this.emit('xung-dot', id, xungDot);
  }

  // After the browser has exited and been reaped. Runs until committed (or a
  // conflict), each attempt in the profile's queue, with back-off between.
  // An open or a delete of the profile since it began ends it: it never
  // snapshots a profile whose browser runs again.
  sauThoat(id, thuMuc, xep) {
    this.xepCua.set(id, xep);
    const the = this.theHe.get(id) || 0;
    if (this.dangDay.get(id) === the) return;
    this.dangDay.set(id, the);
    const vong = async () => {
      let lan = 0;
      while (!this.dung.signal.aborted && (this.theHe.get(id) || 0) === the) {
        const xong = await xep(async () => {
          const rec = this.nhatKy.lay(id);
          if ((this.theHe.get(id) || 0) !== the || !rec || !rec.cho_tai_len) return true;
          // Nothing here (no session ever wrote it): nothing to commit, and
          // the next open downloads.
          if (!coNoiDung(thuMuc)) {
            this.nhatKy.dat(id, { ...rec, cho_tai_len: false });
            await this.traThue(id);
            return true;
          }
          try {
            const t = this.thue.get(id);
            if (!t || t.mat || lan > 0) await this.layThue(id);
            await this.taiLen(id, thuMuc);
            await this.traThue(id);
            return true;
          } catch (e) {
            if (e instanceof LoiXungDot) {
              this.xungDot(id, thuMuc, e.xungDot);
              await this.traThue(id);
              return true;
            }
            this.bao(id, { giai_doan: 'cho-tai-len', xong: 0, tong: 0, loi: e.message }, true);
            return false;
          }
        }).catch(() => false);
        if (xong) break;
        await this.dongHo.ngu(lichLui(lan++, this.ngauNhien, this.luiTaiLen), this.dung.signal);
      }
      if (this.dangDay.get(id) === the) this.dangDay.delete(id);
    };
    vong();
  }

  // An open or a restore takes the profile over: any upload loop left from
  // before stops, a swap cut short is finished, and the lease is taken. Without
  // the lease, the stopped upload goes on as it would have.
  async tiepQuan(id, thuMuc) {
    this.theHe.set(id, (this.theHe.get(id) || 0) + 1);
    this.khoiPhuc(id, thuMuc);
    try {
      await this.layThue(id);
    } catch (e) {
      this.tiepTucTaiLen(id, thuMuc);
      if (e.than && e.than.ly_do === 'dang-mo') throw new LoiDongBo(e.message);
      throw new LoiDongBo(`khong lay duoc quyen mo ho so dong bo: ${e.message}`);
    }
  }

  // An open that failed has stopped the upload loop it found: changes still
  // waiting go up all the same, without waiting for the next open.
  tiepTucTaiLen(id, thuMuc) {
    const rec = this.nhatKy.lay(id);
    const xep = this.xepCua.get(id);
    if (rec && rec.cho_tai_len && xep) this.sauThoat(id, thuMuc, xep);
  }

  // At start: uploads a previous run left unfinished.
  tiepTuc(thuMucCua, xep, dangDung) {
    for (const [id] of this.nhatKy.cac()) this.xepCua.set(id, (fn) => xep(id, fn));
    for (const [id] of this.nhatKy.cac()) this.khoiPhuc(id, thuMucCua(id));
    this.gomConSot();
    for (const [id, rec] of this.nhatKy.cac()) {
      if (rec && rec.xung_dot) this.emit('xung-dot', id, rec.xung_dot);
      for (const p of this.daGiu(id)) this.bao(id, { giai_doan: 'khoi-phuc', xong: 0, tong: 0, ban_giu: p }, true);
    }
    for (const [id, rec] of this.nhatKy.cac()) {
      if (rec && rec.cho_tai_len && !dangDung(id)) this.sauThoat(id, thuMucCua(id), (fn) => xep(id, fn));
    }
  }

  // A deleted profile: its record goes (a later open downloads it whole), a
  // pending upload loop stops, the lease goes back.
  async quen(id) {
    this.theHe.set(id, (this.theHe.get(id) || 0) + 1);
    if (this.nhatKy.lay(id)) {
      this.nhatKy.dat(id, null);
      this.sau('xoa:nhat-ky');
    }
    fs.rmSync(this.tepBoNho(id), { force: true });
    await this.traThue(id);
  }

  // Makes version phienBan the latest again: a new version with its
  // content, committed on the latest like any commit (the versions in
  // between stay in the history), then the local copy follows as at an open,
  // one that differs from what was last synced here kept aside. The
  // profile's browser must not be running.
  async khoiPhucBan(id, thuMuc, phienBan) {
    // What a pending upload would have sent is kept aside by the download below.
    await this.tiepQuan(id, thuMuc);
    let banGiu = null;
    const nghe = (hs, t) => { if (hs === id && t.giai_doan === 'xong' && t.ban_giu) banGiu = t.ban_giu; };
    this.on('tien-do', nghe);
    try {
      this.bao(id, { giai_doan: 'khoi-phuc-ban', xong: 0, tong: 0 }, true);
      const { khoa, ma } = this.thue.get(id);
      let cu;
      try {
        cu = await this.kho.banSo(id, phienBan);
      } catch (e) {
        if (e.ma === 404) throw new LoiDongBo(`khong co phien ban ${phienBan} tren trung tam`);
        throw e;
      }
      const chu = this.moManifest(id, khoa, cu);
      if (chu === null) throw new LoiDongBo(`manifest phien ban ${phienBan} hong (khong giai ma duoc)`);
      let manifest;
      try {
        manifest = JSON.parse(chu);
      } catch {
        manifest = null;
      }
      if (!manifestHopLe(manifest)) throw new LoiDongBo(`manifest phien ban ${phienBan} sai dang`);
      // Sealed again for the version it becomes.
      const goi = maHoa(khoa, Buffer.from(chu), kemManifest(id, cu.moi_nhat + 1)).toString('base64');
      let kq;
      try {
        kq = await this.kho.chot(id, ma, cu.moi_nhat, goi, [...khucCua(manifest).keys()], thongKe(manifest));
      } catch (e) {
        throw new LoiDongBo(`khong khoi phuc duoc phien ban ${phienBan}: ${e.message}`);
      }
      await this.taiVe(id, thuMuc, { phien_ban: kq.phien_ban, manifest: goi });
      return { phien_ban: kq.phien_ban, tu_phien_ban: phienBan, ...(banGiu ? { ban_giu: banGiu } : {}) };
    } catch (e) {
      this.bao(id, { giai_doan: 'loi', xong: 0, tong: 0, loi: e.message }, true);
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`khoi phuc ho so loi: ${e.message}`);
    } finally {
      this.off('tien-do', nghe);
      await this.traThue(id);
    }
  }

  trangThai(id) {
    const rec = this.nhatKy.lay(id);
    return rec && rec.xung_dot ? rec.xung_dot : null;
  }

  dungLai() {
    this.dung.abort();
    for (const t of this.thue.values()) this.dongHo.huyLap(t.hen);
  }
}

module.exports = { DongBo, LoiDongBo, LoiXungDot, duongAnToan, manifestHopLe, kemManifest, MANIFEST_TOI_DA, BUOC, DONG_HO_THAT, gietSauTuMoiTruong };

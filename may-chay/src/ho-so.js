'use strict';
// The profiles this runner holds: one browser process each, started on the
// central server's word, watched until it ends, closed in the order that lets
// the browser save its state. Operations on one profile run one after another.

const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { kiemTraIdHoSo } = require('./viec');
const td = require('./trinh-duyet');
const { KetNoiCdp } = require('./cdp');
const { CongDevTools } = require('./cong-devtools');
const { timCuaDevTools, CuaDevToolsGoc } = require('./cua-devtools');
const { ChuyenTiep, kiemTraProxy, dichCua } = require('./chuyen-tiep');
const { GiaLap } = require('./gia-lap');

const GIOI_HAN_MAC_DINH = 10;
const GIOI_HAN_TOI_DA = 1000;
const HAN_MO_MS = 30000;

// How long each step of a close may take: DevTools command, its exit, after
// SIGTERM, after SIGKILL. The short schedule fits the runner's own 3 s exit.
const CHO_DONG = { devtools: 1500, sauDevtools: 3000, sauTerm: 1500, sauKill: 1000 };
const CHO_DONG_NHANH = { devtools: 500, sauDevtools: 700, sauTerm: 500, sauKill: 400 };
// After the browser is reaped, how long its group's other processes have to
// end (the watcher ends them at once) before they are killed, and how often
// the group is looked at meanwhile.
const CHO_NHOM_MS = 1000;
const NHIP_NHOM_MS = 20;

class LoiHoSo extends Error {}

// States with no browser running (xung-dot: a synced profile left unopened).
const KHONG_CHAY = new Set(['dong', 'da-xoa', 'xung-dot']);

function choHoacHet(hua, ms) {
  let hen;
  return Promise.race([
    hua.then(() => true),
    new Promise((r) => { hen = setTimeout(() => r(false), ms); }),
  ]).finally(() => clearTimeout(hen));
}

// The browser's own environment: ours without the runner's settings (the token
// above all).
function moiTruongTrinhDuyet(env = process.env) {
  const ra = {};
  for (const [k, v] of Object.entries(env)) if (!k.startsWith('KV_')) ra[k] = v;
  return ra;
}

// A group with a process left keeps its id (the kernel reuses no id a group
// still holds), so it can be looked at and signalled after its leader was
// reaped, until it is empty. On Linux a zombie no one reaps yet (an init
// that does not reap) does not count: it runs nothing.
function conNhom(pgid) {
  if (process.platform === 'linux') {
    let ten;
    try {
      ten = fs.readdirSync('/proc');
    } catch {
      ten = null;
    }
    if (ten) {
      for (const t of ten) {
        if (!/^\d+$/.test(t)) continue;
        let stat;
        try {
          stat = fs.readFileSync(`/proc/${t}/stat`, 'utf8');
        } catch {
          continue;
        }
        // pid (comm) state ppid pgrp ...: comm may hold spaces and brackets.
        const sau = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        if (Number(sau[2]) === pgid && sau[0] !== 'Z') return true;
      }
      return false;
    }
  }
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

async function choNhomHet(pgid, han = CHO_NHOM_MS) {
  if (!pgid) return;
  const cho = async (ms) => {
    for (let t = 0; t < ms && conNhom(pgid); t += NHIP_NHOM_MS) await new Promise((r) => setTimeout(r, NHIP_NHOM_MS));
  };
  await cho(han);
  if (!conNhom(pgid)) return;
  try {
    process.kill(-pgid, 'SIGKILL');
  } catch {
    // gone meanwhile
  }
  await cho(han);
}

class QuanLyHoSo extends EventEmitter {
  // dichKiemTra: where an HTTP proxy is asked to open a tunnel when a job
  // gives no start address (the central server's origin: a host the service
  // already talks to).
  constructor({ goc, trinhDuyet, gioiHan = GIOI_HAN_MAC_DINH, laRoot = process.getuid?.() === 0,
    nenTang = process.platform, choDong = CHO_DONG, choDongNhanh = CHO_DONG_NHANH, dongBo = null,
    chuanBiTrinhDuyet = null, dichKiemTra = '', cuaDevTools = timCuaDevTools() } = {}) {
    super();
    // The native DevTools relay's executable (cua-devtools.js); null: the
    // runner's own gateway serves the address.
    this.cuaDevTools = cuaDevTools;
    this.dichKiemTra = dichKiemTra;
    // async (cdp, { id, tuyChon }): run once a browser answers, before its
    // DevTools address exists; a throw fails the open.
    this.chuanBiTrinhDuyet = chuanBiTrinhDuyet;
    // Synced profiles (dong-bo/): its progress becomes part of the profile's state.
    this.dongBo = dongBo;
    if (dongBo) {
      const banGhi = (id) => {
        if (!this.ho.has(id)) this.ho.set(id, { id, trang_thai: 'dong' });
        return this.ho.get(id);
      };
      dongBo.on('tien-do', (id, tienDo) => this.doi(banGhi(id), { dong_bo: tienDo }));
      dongBo.on('xung-dot', (id, xungDot) => {
        const r = banGhi(id);
        this.doi(r, { trang_thai: r.con ? r.trang_thai : 'xung-dot', xung_dot: xungDot });
      });
    }
    this.goc = goc;
    this.trinhDuyet = trinhDuyet;
    this.gioiHan = gioiHan;
    this.laRoot = laRoot;
    this.nenTang = nenTang;
    this.choDong = choDong;
    this.choDongNhanh = choDongNhanh;
    this.ho = new Map();    // id -> record
    this.hang = new Map();  // id -> tail of that profile's queue
    this.dangDung = false;
  }

  // The server's limit, held to 1..1000: a larger one is taken as 1000.
  datGioiHan(n) {
    if (Number.isInteger(n) && n >= 1) this.gioiHan = Math.min(n, GIOI_HAN_TOI_DA);
  }

  // One profile's operations in arrival order.
  xep(id, viec) {
    const truoc = this.hang.get(id) || Promise.resolve();
    const sau = truoc.then(viec, viec);
    const duoi = sau.catch(() => {});
    this.hang.set(id, duoi);
    duoi.then(() => { if (this.hang.get(id) === duoi) this.hang.delete(id); });
    return sau;
  }

  static trangThaiCua(r) {
    const t = { id: r.id, trang_thai: r.trang_thai, luc: r.luc };
    if (r.pid) t.pid = r.pid;
    if (r.devtools) Object.assign(t, { cong: r.cong, devtools: r.devtools });
    if (r.ly_do) t.ly_do = r.ly_do;
    if (r.chi_tiet) t.chi_tiet = r.chi_tiet;
    if (r.dong_bo) t.dong_bo = r.dong_bo;
    if (r.xung_dot) t.xung_dot = r.xung_dot;
    return t;
  }

  trangThai() {
    return [...this.ho.values()].map(QuanLyHoSo.trangThaiCua);
  }

  doi(r, thay) {
    Object.assign(r, thay, { luc: Date.now() });
    this.emit('doi', QuanLyHoSo.trangThaiCua(r));
  }

  soDangMo() {
    let n = 0;
    for (const r of this.ho.values()) if (!KHONG_CHAY.has(r.trang_thai)) n++;
    return n;
  }

  thuMuc(id) {
    const loi = kiemTraIdHoSo(id);
    if (loi) throw new LoiHoSo(loi);
    const p = path.join(this.goc, id);
    // Belt and braces: the id check already keeps p one level under goc.
    if (path.dirname(p) !== path.resolve(this.goc)) throw new LoiHoSo('id ho so khong hop le');
    const sinhDoi = this.trungChuHoa(id);
    if (sinhDoi) throw new LoiHoSo(`id ho so ${id} trung voi ho so ${sinhDoi} (chi khac chu hoa, chu thuong)`);
    return p;
  }

  // On a case-insensitive disk (macOS) "hs1" and "HS1" are one directory. A
  // new id that differs only in case from a profile on disk or being opened
  // is refused on every system, so the answer never depends on the disk. (Two
  // such directories made earlier on a case-sensitive disk stay usable.)
  trungChuHoa(id) {
    const thap = id.toLowerCase();
    let ten = [];
    try {
      ten = fs.readdirSync(this.goc);
    } catch {
      // no profile yet
    }
    if (ten.includes(id)) return null;
    for (const r of this.ho.values()) if (r.con && r.id !== id && r.id.toLowerCase() === thap) return r.id;
    return ten.find((t) => t !== id && t.toLowerCase() === thap) || null;
  }

  // The profile's directory, which need not exist yet; never a link or a file.
  kiemTraThuMuc(id) {
    const p = this.thuMuc(id);
    try {
      if (!fs.lstatSync(p).isDirectory()) throw new LoiHoSo('thu muc ho so khong phai thu muc thuong');
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
    return p;
  }

  // The profile's directory, created if missing; never a link or a file.
  chuanBiThuMuc(id) {
    const p = this.kiemTraThuMuc(id);
    fs.mkdirSync(this.goc, { recursive: true, mode: 0o700 });
    try {
      fs.mkdirSync(p, { mode: 0o700 });
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    return p;
  }

  mo(id, tuyChon = {}) {
    return this.xep(id, () => this.moNgay(id, tuyChon));
  }

  async moNgay(id, tuyChon) {
    if (this.dangDung) throw new LoiHoSo('may chay dang dung');
    const cu = this.ho.get(id);
    // A browser that exited by itself: its group goes first.
    if (cu && cu.choNhom) await cu.choNhom;
    // Opening an open profile answers the browser it already has; options
    // other than the ones it was opened with are not applied, and it says so.
    if (cu && cu.trang_thai === 'mo') {
      const tt = QuanLyHoSo.trangThaiCua(cu);
      if (JSON.stringify(cu.tuyChon || {}) !== JSON.stringify(tuyChon)) tt.tuy_chon_moi_bi_bo_qua = true;
      return tt;
    }
    if (this.soDangMo() >= this.gioiHan) {
      throw new LoiHoSo(`da mo toi da ${this.gioiHan} ho so tren may nay (gioi han cua trung tam)`);
    }
    if (!this.trinhDuyet) throw new LoiHoSo('khong tim thay Chromium hay Google Chrome tren may nay');
    // Created only once the open cannot be refused: a refused open leaves
    // nothing behind, and a synced one is downloaded into place first.
    const thuMuc = this.kiemTraThuMuc(id);
    const chu = td.goKhoaCu(thuMuc);
    if (chu) throw new LoiHoSo(`ho so dang duoc tien trinh khac dung (pid ${chu})`);
    // The proxy first: a browser must never start on a proxy's error pages.
    const p = tuyChon.proxy;
    if (p) await kiemTraProxy(p, this.dichCuaViec(tuyChon)).catch((e) => { throw new LoiHoSo(e.message); });
    const r = cu || { id, trang_thai: 'dong' };
    this.ho.set(id, r);
    r.dongBo = !!tuyChon.dong_bo;
    if (r.dongBo) await this.truocMoDongBo(r, thuMuc);
    else this.chuanBiThuMuc(id);
    // Every proxy through the forwarder: socks4 too, which it speaks as 4a (the
    // browser's own socks4 would resolve the pages' names on this machine).
    const chuyenTiep = p ? new ChuyenTiep(p) : null;
    // DevTools sets up what the first page must already see.
    const canDevTools = Boolean(chuyenTiep || tuyChon.vi_tri);
    let thamSo;
    try {
      if (chuyenTiep) await chuyenTiep.batDau();
      td.ghiTuyChonHoSo(thuMuc, tuyChon);
      thamSo = td.thamSoTrinhDuyet(thuMuc, tuyChon, { laRoot: this.laRoot, nenTang: this.nenTang,
        congChuyenTiep: chuyenTiep ? chuyenTiep.cong : 0, batDauTrang: canDevTools });
    } catch (e) {
      if (chuyenTiep) chuyenTiep.dong();
      this.sauThoatDongBo(r);
      throw new LoiHoSo(`khong chuan bi duoc ho so: ${e.message}`);
    }
    const moiTruong = moiTruongTrinhDuyet();
    if (tuyChon.mui_gio) moiTruong.TZ = tuyChon.mui_gio;
    r.tuyChon = tuyChon;
    r.chuyenTiep = chuyenTiep;
    r.phien = null;
    let thoat;
    r.thoat = new Promise((res) => { thoat = res; });
    r.dangDong = false;
    let con;
    try {
      con = await td.chayTrinhDuyet(this.trinhDuyet, thamSo, moiTruong);
    } catch (e) {
      this.donPhu(r);
      this.doi(r, { trang_thai: 'dong', pid: 0, cong: 0, devtools: '', ly_do: 'loi-mo', chi_tiet: e.message });
      this.sauThoatDongBo(r);
      throw new LoiHoSo(`khong chay duoc trinh duyet: ${e.message}`);
    }
    r.con = con;
    for (const s of con.stdio) if (s) s.on('error', () => {});
    con.on('error', () => {});
    let cuaGoc = null;
    r.cdp = null;
    r.cua = null;
    this.doi(r, { trang_thai: 'dang-mo', pid: con.pid || 0, cong: 0, devtools: '', ly_do: '', chi_tiet: '' });
    let khiRa;
    const ra = new Promise((res, rej) => { khiRa = rej; });
    ra.catch(() => {});
    const khiThoat = (ma, tinHieu) => {
      khiRa(new Error(tinHieu ? `trinh duyet bi dung boi ${tinHieu}` : `trinh duyet thoat voi ma ${ma}`));
      // Closed means the address is gone too (the relay has ended), and
      // every process of the browser's group.
      const het = this.khiThoat(r, con, ma, tinHieu);
      Promise.all([het, cuaGoc && cuaGoc.thoat]).then(() => thoat());
    };
    con.once('exit', (ma, tinHieu) => khiThoat(ma, tinHieu));
    let hen;
    try {
      // With the native relay, it holds the pipe and the runner talks through it.
      if (this.cuaDevTools) {
        cuaGoc = await CuaDevToolsGoc.chay(this.cuaDevTools, con)
          .catch((e) => {
            con.stdio[3].destroy();
            con.stdio[4].destroy();
            throw new Error(`khong chay duoc cua DevTools: ${e.message}`);
          });
        if (r.con !== con) {
          cuaGoc.dong();
          throw new Error('trinh duyet da thoat');
        }
      }
      const cdp = cuaGoc ? cuaGoc.cdp : new KetNoiCdp(con.stdio[3], con.stdio[4]);
      r.cdp = cdp;
      r.cua = cuaGoc;
      // The browser answers on its pipe once it is up.
      await Promise.race([cdp.send('Browser.getVersion'), ra, new Promise((res, rej) => {
        hen = setTimeout(() => rej(new Error('trinh duyet khong tra loi DevTools kip')), HAN_MO_MS);
      })]);
      if (r.con !== con) throw new Error('trinh duyet da thoat');
      // Settings applied over the runner's own DevTools session before anyone
      // else can reach the browser (see cdp.js for hooking every new target).
      if (this.chuanBiTrinhDuyet) await this.chuanBiTrinhDuyet(cdp, { id, tuyChon });
      if (r.con !== con) throw new Error('trinh duyet da thoat');
      // The proxy's secret and the location go in over the runner's own
      // session, before any client can reach the browser.
      if (canDevTools) {
        const gl = new GiaLap(cdp, { xacThuc: chuyenTiep && chuyenTiep.traLoiXacThuc, viTri: tuyChon.vi_tri });
        const caiDat = gl.batDau();
        await Promise.all([caiDat, gl.moTrangDau(tuyChon.dia_chi, caiDat)]);
        if (r.con !== con) throw new Error('trinh duyet da thoat');
      }
      const cua = cuaGoc || new CongDevTools(cdp);
      r.cua = cua;
      const { cong, devtools } = await cua.mo();
      if (r.con !== con) throw new Error('trinh duyet da thoat');
      this.doi(r, { trang_thai: 'mo', cong, devtools });
      return QuanLyHoSo.trangThaiCua(r);
    } catch (e) {
      if (r.con === con) {
        r.dangDong = true;
        this.guiTinHieu(con, 'SIGKILL');
      }
      // Also when it exited by itself: its close is recorded first, then why
      // the open failed.
      await r.thoat;
      // Cut short by the runner's own stop: the profile says so, and the
      // job's answer too.
      if (this.dangDung && r.ly_do === 'may-chay-dung') throw new LoiHoSo('may chay dang dung');
      r.ly_do = 'loi-mo';
      r.chi_tiet = e.message;
      this.doi(r, {});
      throw new LoiHoSo(`khong mo duoc trinh duyet: ${e.message}`);
    } finally {
      clearTimeout(hen);
    }
  }

  // Where the proxy check asks an HTTP proxy to connect.
  dichCuaViec(tuyChon) {
    const url = tuyChon.dia_chi || this.dichKiemTra;
    try {
      return url ? dichCua(url) : null;
    } catch {
      return null;
    }
  }

  // What lives beside a browser: its DevTools connection and its forwarder.
  donPhu(r) {
    if (r.phien) r.phien.dong();
    if (r.chuyenTiep) r.chuyenTiep.dong();
    r.phien = null;
    r.chuyenTiep = null;
  }

  // Resolves once the browser's whole group has gone; only then is the
  // profile closed and its snapshot begun.
  async khiThoat(r, con, ma, tinHieu, loi) {
    if (r.con !== con) return;
    r.con = null;
    this.donPhu(r);
    if (r.cua) r.cua.dong();
    r.cua = null;
    if (r.cdp) r.cdp.dong();
    r.cdp = null;
    // The browser is reaped now: its watcher, still in the group, ends the
    // helpers that outlived it (the runner signals no group it has reaped).
    if (con.stdin && !con.stdin.destroyed) con.stdin.end('k\n');
    r.choNhom = choNhomHet(con.pid);
    await r.choNhom;
    r.choNhom = null;
    const chiTiet = loi || (tinHieu ? `tin hieu ${tinHieu}` : `ma thoat ${ma}`);
    let lyDo = r.dangDong ? 'yeu-cau' : 'tu-thoat';
    if (this.dangDung && r.dangDong) lyDo = 'may-chay-dung';
    if (loi) lyDo = 'loi-mo';
    this.doi(r, { trang_thai: 'dong', pid: 0, cong: 0, devtools: '', ly_do: lyDo, chi_tiet: chiTiet });
    this.sauThoatDongBo(r);
  }

  // A synced profile: lease, and the server's newer copy swapped in, before
  // the browser starts. A conflict leaves the profile in state xung-dot.
  async truocMoDongBo(r, thuMuc) {
    if (!this.dongBo) throw new LoiHoSo('may chay nay khong co trung tam de dong bo');
    try {
      await this.dongBo.truocMo(r.id, thuMuc);
    } catch (e) {
      throw new LoiHoSo(e.message);
    }
    if (r.xung_dot) this.doi(r, { xung_dot: null });
    this.chuanBiThuMuc(r.id);
  }

  // After the browser has exited and been reaped: its files go up.
  sauThoatDongBo(r) {
    if (!r.dongBo || !this.dongBo) return;
    r.dongBo = false;
    this.dongBo.sauThoat(r.id, this.thuMuc(r.id), (fn) => this.xep(r.id, fn));
  }

  // Uploads a previous run of the runner left unfinished.
  tiepTucDongBo() {
    if (!this.dongBo) return;
    this.dongBo.tiepTuc((id) => this.thuMuc(id), (id, fn) => this.xep(id, fn),
      (id) => this.ho.has(id) || !!td.goKhoaCu(this.thuMuc(id)));
  }

  // Signals the browser's process group, only while the browser is not
  // reaped: until then its pid, the group's id, cannot name anyone else.
  guiTinHieu(con, tinHieu) {
    if (!con || !con.pid || con.exitCode !== null || con.signalCode !== null) return;
    try {
      process.kill(-con.pid, tinHieu);
    } catch {
      // already gone
    }
  }

  dong(id) {
    this.thuMuc(id);
    return this.xep(id, () => this.dongNgay(id, this.choDong));
  }

  // DevTools Browser.close first (the browser writes cookies and session),
  // then SIGTERM, then SIGKILL, each after its grace.
  async dongNgay(id, cho) {
    const r = this.ho.get(id);
    if (!r || !r.con) return r ? QuanLyHoSo.trangThaiCua(r) : { id, trang_thai: 'dong' };
    const con = r.con;
    r.dangDong = true;
    this.doi(r, { trang_thai: 'dang-dong' });
    let xong = false;
    if (r.cdp && await choHoacHet(r.cdp.send('Browser.close').catch(() => {}), cho.devtools)) {
      xong = await choHoacHet(r.thoat, cho.sauDevtools);
    }
    if (!xong) {
      this.guiTinHieu(con, 'SIGTERM');
      xong = await choHoacHet(r.thoat, cho.sauTerm);
    }
    if (!xong) {
      this.guiTinHieu(con, 'SIGKILL');
      await choHoacHet(r.thoat, cho.sauKill);
    }
    return QuanLyHoSo.trangThaiCua(r);
  }

  xoa(id) {
    return this.xep(id, async () => {
      const p = this.thuMuc(id);
      const r = this.ho.get(id);
      if (r && !KHONG_CHAY.has(r.trang_thai)) {
        throw new LoiHoSo('ho so dang mo: dong no truoc khi xoa');
      }
      let tt;
      try {
        tt = fs.lstatSync(p);
      } catch (e) {
        if (e.code === 'ENOENT') {
          if (this.dongBo) await this.dongBo.quen(id);
          this.ho.delete(id);
          return { id, da_xoa: false };
        }
        throw e;
      }
      if (tt.isDirectory()) {
        const chu = td.goKhoaCu(p);
        if (chu) throw new LoiHoSo(`ho so dang duoc tien trinh khac dung (pid ${chu})`);
      }
      // A synced profile forgets its record first: a later open downloads
      // it whole rather than trusting an empty directory.
      if (this.dongBo) await this.dongBo.quen(id);
      // A link is removed itself; what it points at is not ours.
      fs.rmSync(p, { recursive: true, force: true });
      // Held on as deleted, so the state reports say so.
      this.doi(r || this.ho.set(id, { id }).get(id),
        { trang_thai: 'da-xoa', pid: 0, cong: 0, devtools: '', ly_do: '', chi_tiet: '' });
      return { id, da_xoa: true };
    });
  }

  // A synced profile's old version made the latest again; never while its
  // browser runs.
  khoiPhucBan(id, phienBan) {
    return this.xep(id, async () => {
      if (!this.dongBo) throw new LoiHoSo('may chay nay khong dong bo ho so (chua cau hinh trung tam)');
      const r = this.ho.get(id);
      if (r && !KHONG_CHAY.has(r.trang_thai)) throw new LoiHoSo('ho so dang mo: dong no truoc khi khoi phuc');
      const p = this.thuMuc(id);
      if (fs.existsSync(p)) {
        const chu = td.goKhoaCu(p);
        if (chu) throw new LoiHoSo(`ho so dang duoc tien trinh khac dung (pid ${chu})`);
      }
      return { id, ...(await this.dongBo.khoiPhucBan(id, p, phienBan)) };
    });
  }

  // Profiles on disk and those held now, with their state. A list that would
  // come out the same as the last one is that same array (callers do not
  // change it): a server asking for lists in a flood costs one scan per change.
  lietKe() {
    const ten = this.tenTrenDia();
    const dangGiu = [];
    for (const r of this.ho.values()) if (r.trang_thai !== 'da-xoa') dangGiu.push(QuanLyHoSo.trangThaiCua(r));
    const khoaGiu = JSON.stringify(dangGiu);
    const cu = this.dsCu;
    if (cu && cu.ten === ten && cu.khoaGiu === khoaGiu) return cu.ds;
    const theoId = new Map();
    for (const t of ten) theoId.set(t, { id: t, trang_thai: 'dong' });
    for (const t of dangGiu) theoId.set(t.id, t);
    const ds = [...theoId.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    this.dsCu = { ten, khoaGiu, ds };
    return ds;
  }

  // Names of the profile directories on disk. The scan is reused while the
  // directory's stamp is unchanged, and only when that stamp is well in the
  // past: a change within the clock's grain of it could leave it the same.
  tenTrenDia() {
    let tt;
    try {
      tt = fs.statSync(this.goc);
    } catch {
      return [];
    }
    const dau = `${tt.dev}:${tt.ino}:${tt.mtimeMs}:${tt.ctimeMs}`;
    if (this.diaCu && this.diaCu.dau === dau) return this.diaCu.ten;
    let muc = [];
    try {
      muc = fs.readdirSync(this.goc, { withFileTypes: true });
    } catch {
      // gone meanwhile
    }
    const ten = muc.filter((d) => d.isDirectory() && !kiemTraIdHoSo(d.name)).map((d) => d.name);
    this.diaCu = Date.now() - Math.max(tt.mtimeMs, tt.ctimeMs) > 2000 ? { dau, ten } : null;
    return ten;
  }

  // Closes every profile with the short schedule; used on the way out.
  async dongHet() {
    this.dangDung = true;
    const viec = [];
    for (const r of this.ho.values()) {
      if (r.con) viec.push(this.dongNgay(r.id, this.choDongNhanh).catch(() => {}));
    }
    await Promise.all(viec);
  }

  // Last resort, synchronous: nothing of ours may outlive the process.
  gietHetNgay() {
    for (const r of this.ho.values()) if (r.con) this.guiTinHieu(r.con, 'SIGKILL');
  }
}

module.exports = { QuanLyHoSo, LoiHoSo, moiTruongTrinhDuyet, choNhomHet, GIOI_HAN_MAC_DINH };

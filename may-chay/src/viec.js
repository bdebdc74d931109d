'use strict';
// Jobs from the central server: checked field by field before anything runs,
// so a malformed job is answered with an error naming the problem and never
// reaches the file system or the browser's command line.

const fs = require('node:fs');
const path = require('node:path');
const { docProxy } = require('./chuyen-tiep');

const LOAI_VIEC = ['mo', 'dong', 'liet_ke', 'xoa', 'kiem_tra_proxy'];
const CAN_HO_SO = new Set(['mo', 'dong', 'xoa']);
const TRUONG_CHUNG = new Set(['id', 'loai', 'ho_so']);
const TRUONG_MO = new Set(['dia_chi', 'proxy', 'ngon_ngu', 'kich_thuoc', 'user_agent', 'an', 'mui_gio', 'vi_tri']);

const ID_HO_SO_TOI_DA = 64;
const ID_VIEC_TOI_DA = 128;
const KICH_THUOC_MIN = 200;
const KICH_THUOC_MAX = 8192;
const UA_TOI_DA = 512;

// A profile id becomes a directory name under KV_HOME/ho-so: letters, digits,
// "-" and "_" only, so "." and "/" (hence ".." and absolute paths) cannot occur.
function kiemTraIdHoSo(id) {
  if (typeof id !== 'string') return 'id ho so phai la chuoi';
  if (id.length === 0) return 'id ho so rong';
  if (id.length > ID_HO_SO_TOI_DA) return `id ho so dai qua ${ID_HO_SO_TOI_DA} ky tu`;
  if (!/^[A-Za-z0-9_-]+$/.test(id)) return 'id ho so chi gom chu, so, "-" va "_"';
  return null;
}

function kiemTraDiaChi(v) {
  if (typeof v !== 'string') return 'dia_chi phai la chuoi';
  let u;
  try {
    u = new URL(v);
  } catch {
    return 'dia_chi khong phai URL';
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return 'dia_chi phai la http hoac https';
  return null;
}

// The proxy becomes its parsed form ({loai, may, cong, ten, matKhau}); the
// text, which may hold a password, goes no further than this check.
function kiemTraProxy(v) {
  const { loi } = docProxy(v);
  return loi || null;
}

// The system's zone database; macOS keeps its own copy beside the classic one.
const THU_MUC_MUI_GIO = process.platform === 'darwin'
  ? ['/var/db/timezone/zoneinfo', '/usr/share/zoneinfo'] : ['/usr/share/zoneinfo'];
const KHONG_PHAI_MUI_GIO = new Set(['localtime', 'posixrules', 'Factory']);

function laTepMuiGio(p) {
  let fd;
  try {
    fd = fs.openSync(p, 'r');
    const b = Buffer.alloc(4);
    return fs.statSync(p).isFile() && fs.readSync(fd, b, 0, 4, 0) === 4 && b.toString('latin1') === 'TZif';
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// An IANA name ("Asia/Ho_Chi_Minh") that the zone database has. The name
// becomes the browser's TZ, so it must never read as a path of its own:
// no ".", no leading "/", no ":".
function kiemTraMuiGio(v, { thuMuc = THU_MUC_MUI_GIO } = {}) {
  if (typeof v !== 'string' || v.length > 64 || !/^[A-Za-z][A-Za-z0-9_+-]*(\/[A-Za-z0-9_+-]+){0,2}$/.test(v)
      || KHONG_PHAI_MUI_GIO.has(v)) {
    return 'mui_gio phai la ten IANA nhu "Asia/Ho_Chi_Minh"';
  }
  if (!thuMuc.some((d) => laTepMuiGio(path.join(d, v)))) return `mui_gio khong co trong co so mui gio cua may: ${v}`;
  return null;
}

const laSo = (n) => typeof n === 'number' && Number.isFinite(n);

function kiemTraViTri(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return 'vi_tri phai la {vi_do, kinh_do, do_chinh_xac}';
  const la = Object.keys(v).find((k) => !['vi_do', 'kinh_do', 'do_chinh_xac'].includes(k));
  if (la !== undefined) return `truong la trong vi_tri: ${la.slice(0, 40)}`;
  if (!laSo(v.vi_do) || v.vi_do < -90 || v.vi_do > 90) return 'vi_do phai la so tu -90 den 90';
  if (!laSo(v.kinh_do) || v.kinh_do < -180 || v.kinh_do > 180) return 'kinh_do phai la so tu -180 den 180';
  if (v.do_chinh_xac !== undefined && (!laSo(v.do_chinh_xac) || v.do_chinh_xac <= 0 || v.do_chinh_xac > 100000)) {
    return 'do_chinh_xac phai la so met lon hon 0, toi da 100000';
  }
  return null;
}

function kiemTraNgonNgu(v) {
  if (typeof v !== 'string' || !/^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(v) || v.length > 35) {
    return 'ngon_ngu phai co dang "vi" hoac "en-US"';
  }
  return null;
}

function kiemTraKichThuoc(v) {
  const hop = (n) => Number.isInteger(n) && n >= KICH_THUOC_MIN && n <= KICH_THUOC_MAX;
  if (!v || typeof v !== 'object' || Array.isArray(v) || Object.keys(v).some((k) => k !== 'rong' && k !== 'cao')
      || !hop(v.rong) || !hop(v.cao)) {
    return `kich_thuoc phai la {rong, cao} nguyen tu ${KICH_THUOC_MIN} den ${KICH_THUOC_MAX}`;
  }
  return null;
}

function kiemTraUserAgent(v) {
  if (typeof v !== 'string' || v.length === 0 || v.length > UA_TOI_DA || !/^[\x20-\x7e]+$/.test(v)) {
    return `user_agent phai la chuoi ASCII in duoc, 1 den ${UA_TOI_DA} ky tu`;
  }
  return null;
}

const KIEM_TRA_MO = {
  dia_chi: kiemTraDiaChi,
  proxy: kiemTraProxy,
  ngon_ngu: kiemTraNgonNgu,
  kich_thuoc: kiemTraKichThuoc,
  user_agent: kiemTraUserAgent,
  an: (v) => (typeof v === 'boolean' ? null : 'an phai la true hoac false'),
  mui_gio: (v) => kiemTraMuiGio(v),
  vi_tri: kiemTraViTri,
};

const DO_CHINH_XAC_MAC_DINH = 100;

// The id a result is filed under: the job's own when it is a usable string.
function idCuaViec(viec) {
  const id = viec && typeof viec === 'object' ? viec.id : undefined;
  return typeof id === 'string' && id.length > 0 && id.length <= ID_VIEC_TOI_DA ? id : null;
}

// Returns { viec } with the job normalised (options under tuy_chon), or { loi }.
function kiemTraViec(viec) {
  if (!viec || typeof viec !== 'object' || Array.isArray(viec)) return { loi: 'viec khong phai doi tuong JSON' };
  if (idCuaViec(viec) === null) return { loi: `viec can id la chuoi 1 den ${ID_VIEC_TOI_DA} ky tu` };
  const { loai } = viec;
  if (loai === undefined) return { loi: 'viec thieu loai' };
  if (!LOAI_VIEC.includes(loai)) return { loi: `loai viec la: ${String(loai).slice(0, 40)}` };
  let duocPhep = TRUONG_CHUNG;
  if (loai === 'mo') duocPhep = new Set([...TRUONG_CHUNG, ...TRUONG_MO]);
  if (loai === 'kiem_tra_proxy') duocPhep = new Set(['id', 'loai', 'proxy', 'dia_chi']);
  const la = Object.keys(viec).find((k) => !duocPhep.has(k));
  if (la !== undefined) return { loi: `truong la trong viec ${loai}: ${la.slice(0, 40)}` };
  const ra = { id: viec.id, loai };
  if (CAN_HO_SO.has(loai)) {
    if (viec.ho_so === undefined) return { loi: 'viec thieu ho_so' };
    const loi = kiemTraIdHoSo(viec.ho_so);
    if (loi) return { loi };
    ra.ho_so = viec.ho_so;
  } else if (viec.ho_so !== undefined) {
    return { loi: `truong la trong viec ${loai}: ho_so` };
  }
  if (loai === 'mo') {
    ra.tuy_chon = {};
    for (const [k, kiem] of Object.entries(KIEM_TRA_MO)) {
      if (viec[k] === undefined || viec[k] === null) continue;
      const loi = kiem(viec[k]);
      if (loi) return { loi };
      ra.tuy_chon[k] = viec[k];
    }
    // The parsed form: what reaches the command line is always http(s)://...
    if (ra.tuy_chon.dia_chi) ra.tuy_chon.dia_chi = new URL(ra.tuy_chon.dia_chi).href;
    if (ra.tuy_chon.proxy) ra.tuy_chon.proxy = docProxy(ra.tuy_chon.proxy).proxy;
    if (ra.tuy_chon.vi_tri) ra.tuy_chon.vi_tri = { do_chinh_xac: DO_CHINH_XAC_MAC_DINH, ...ra.tuy_chon.vi_tri };
  }
  if (loai === 'kiem_tra_proxy') {
    for (const k of ['proxy', 'dia_chi']) {
      if (viec[k] === undefined || viec[k] === null) return { loi: `viec kiem_tra_proxy thieu ${k}` };
      const loi = KIEM_TRA_MO[k](viec[k]);
      if (loi) return { loi };
    }
    ra.proxy = docProxy(viec.proxy).proxy;
    ra.dia_chi = new URL(viec.dia_chi).href;
  }
  return { viec: ra };
}

module.exports = { kiemTraViec, kiemTraIdHoSo, kiemTraMuiGio, idCuaViec, LOAI_VIEC, ID_HO_SO_TOI_DA };

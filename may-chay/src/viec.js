'use strict';
// Jobs from the central server: checked field by field before anything runs,
// so a malformed job is answered with an error naming the problem and never
// reaches the file system or the browser's command line. What comes out is a
// fresh object of known fields and types; nothing of the server's object
// (its prototype, getters, extra keys) travels further.

const fs = require('node:fs');
const path = require('node:path');
const { docProxy } = require('./chuyen-tiep');
const { DINH_DANG: DINH_DANG_COOKIE } = require('./cookie');

const DU_LIEU_COOKIE_TOI_DA = 4 * 1024 * 1024;

// Job kinds. `chiDoc`: the job changes nothing, so its result need not be
// kept or journaled (running it again gives the current answer). `lau`: it
// waits on the network, so other jobs do not wait for it.
const LOAI = {
  mo: {},
  dong: {},
  liet_ke: { chiDoc: true },
  xoa: {},
  khoi_phuc: {},
  kiem_tra_proxy: { chiDoc: true, lau: true },
  // A closed profile's cookies wait on a browser started for them.
  xuat_cookie: { chiDoc: true, lau: true },
  nhap_cookie: {},
};
const LOAI_VIEC = Object.keys(LOAI);

const ID_HO_SO_TOI_DA = 64;
const ID_VIEC_TOI_DA = 128;
const KICH_THUOC_MIN = 200;
const KICH_THUOC_MAX = 8192;
const UA_TOI_DA = 512;

const coRieng = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// What a value is, for an error text, without calling anything of it.
function kieu(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'mang';
  return typeof v;
}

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

// "scheme://[user:password@]host:port" (chuyen-tiep.js reads it). The
// checked job carries the parsed form ({loai, may, cong, ten, matKhau}): the
// text, which may hold a password, goes no further than this edge.
function kiemTraProxy(v) {
  return docProxy(v).loi || null;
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
    return fs.fstatSync(fd).isFile() && fs.readSync(fd, b, 0, 4, 0) === 4 && b.toString('latin1') === 'TZif';
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// An IANA name ("Asia/Ho_Chi_Minh") that the zone database has. The name
// becomes the browser's TZ, so it must never read as a path or a rule of its
// own: no ".", no leading "/", no ":".
function kiemTraMuiGio(v, { thuMuc = THU_MUC_MUI_GIO } = {}) {
  if (typeof v !== 'string' || v.length > 64 || !/^[A-Za-z][A-Za-z0-9_+-]*(\/[A-Za-z0-9_+-]+){0,2}$/.test(v)
      || KHONG_PHAI_MUI_GIO.has(v)) {
    return 'mui_gio phai la ten IANA nhu "Asia/Ho_Chi_Minh"';
  }
  if (!thuMuc.some((d) => laTepMuiGio(path.join(d, v)))) return `mui_gio khong co trong co so mui gio cua may: ${v}`;
  return null;
}

const laSo = (n) => typeof n === 'number' && Number.isFinite(n);
const DO_CHINH_XAC_MAC_DINH = 100;

function kiemTraViTri(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return 'vi_tri phai la {vi_do, kinh_do, do_chinh_xac}';
  const la = Object.keys(v).find((k) => !['vi_do', 'kinh_do', 'do_chinh_xac'].includes(k));
  if (la !== undefined) return `truong la trong vi_tri: ${la.slice(0, 40)}`;
  if (!laSo(v.vi_do) || v.vi_do < -90 || v.vi_do > 90) return 'vi_do phai la so tu -90 den 90';
  if (!laSo(v.kinh_do) || v.kinh_do < -180 || v.kinh_do > 180) return 'kinh_do phai la so tu -180 den 180';
  if (coRieng(v, 'do_chinh_xac') && (!laSo(v.do_chinh_xac) || v.do_chinh_xac <= 0 || v.do_chinh_xac > 100000)) {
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
      || !coRieng(v, 'rong') || !coRieng(v, 'cao') || !hop(v.rong) || !hop(v.cao)) {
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

// Every field a job may carry, one line each: the kinds that take it, which
// of them need it (true: all), its check (an error text, or null), and how the checked value
// is copied into the job that goes on (default: as it is, for strings,
// numbers and booleans). `ho_so` sits on the job itself, every other field
// under `tuy_chon`. A null optional field counts as absent.
const TRUONG = {
  ho_so: { loai: ['mo', 'dong', 'xoa', 'khoi_phuc', 'xuat_cookie', 'nhap_cookie'], can: true, kiem: kiemTraIdHoSo },
  dinh_dang: { loai: ['xuat_cookie', 'nhap_cookie'], can: true,
    kiem: (v) => (DINH_DANG_COOKIE.includes(v) ? null : 'dinh_dang phai la json, netscape hoac header') },
  ten_mien: { loai: ['xuat_cookie'],
    kiem: (v) => (typeof v === 'string' && v.length <= 253 && /^[a-z0-9.-]+$/.test(v) ? null
      : 'ten_mien phai la ten mien chu thuong nhu "example.com"') },
  du_lieu: { loai: ['nhap_cookie'], can: true,
    kiem: (v) => (typeof v === 'string' && Buffer.byteLength(v) <= DU_LIEU_COOKIE_TOI_DA ? null
      : `du_lieu phai la chuoi, toi da ${DU_LIEU_COOKIE_TOI_DA} byte`) },
  phien_ban: { loai: ['khoi_phuc'], can: true,
    kiem: (v) => (Number.isSafeInteger(v) && v >= 1 ? null : 'phien_ban phai la so nguyen duong') },
  dia_chi: { loai: ['mo', 'kiem_tra_proxy', 'nhap_cookie'], can: ['kiem_tra_proxy'], kiem: kiemTraDiaChi, chep: (v) => new URL(v).href },
  proxy: { loai: ['mo', 'kiem_tra_proxy'], can: ['kiem_tra_proxy'], kiem: kiemTraProxy, chep: (v) => docProxy(v).proxy },
  ngon_ngu: { loai: ['mo'], kiem: kiemTraNgonNgu },
  kich_thuoc: { loai: ['mo'], kiem: kiemTraKichThuoc, chep: (v) => ({ rong: v.rong, cao: v.cao }) },
  user_agent: { loai: ['mo'], kiem: kiemTraUserAgent },
  an: { loai: ['mo'], kiem: (v) => (typeof v === 'boolean' ? null : 'an phai la true hoac false') },
  mui_gio: { loai: ['mo'], kiem: (v) => kiemTraMuiGio(v) },
  vi_tri: { loai: ['mo'], kiem: kiemTraViTri,
    chep: (v) => ({ vi_do: v.vi_do, kinh_do: v.kinh_do, do_chinh_xac: coRieng(v, 'do_chinh_xac') ? v.do_chinh_xac : DO_CHINH_XAC_MAC_DINH }) },
  dong_bo: { loai: ['mo', 'xuat_cookie', 'nhap_cookie'], kiem: (v) => (typeof v === 'boolean' ? null : 'dong_bo phai la true hoac false') },
};
const TRUONG_GOC = new Set(['ho_so']);

// Per kind: its fields, and whether it has options at all.
const TRUONG_CUA = {};
for (const loai of LOAI_VIEC) {
  const ten = Object.keys(TRUONG).filter((k) => TRUONG[k].loai.includes(loai));
  TRUONG_CUA[loai] = { ten, coTuyChon: ten.some((k) => !TRUONG_GOC.has(k)) };
}

// The id a result is filed under: the job's own when it is a usable string.
function idCuaViec(viec) {
  if (!viec || typeof viec !== 'object' || Array.isArray(viec) || !coRieng(viec, 'id')) return null;
  const { id } = viec;
  return typeof id === 'string' && id.length > 0 && id.length <= ID_VIEC_TOI_DA ? id : null;
}

function laLau(loai) {
  return typeof loai === 'string' && coRieng(LOAI, loai) && LOAI[loai].lau === true;
}

function laChiDoc(loai) {
  return typeof loai === 'string' && coRieng(LOAI, loai) && LOAI[loai].chiDoc === true;
}

// Returns { viec } with the job normalised (options under tuy_chon), or { loi }.
function kiemTraViec(viec) {
  if (!viec || typeof viec !== 'object' || Array.isArray(viec)) return { loi: 'viec khong phai doi tuong JSON' };
  const id = idCuaViec(viec);
  if (id === null) return { loi: `viec can id la chuoi 1 den ${ID_VIEC_TOI_DA} ky tu` };
  if (!coRieng(viec, 'loai')) return { loi: 'viec thieu loai' };
  const { loai } = viec;
  if (typeof loai !== 'string') return { loi: `loai viec phai la chuoi, khong phai ${kieu(loai)}` };
  if (!coRieng(LOAI, loai)) return { loi: `loai viec la: ${loai.slice(0, 40)}` };
  const { ten, coTuyChon } = TRUONG_CUA[loai];
  const la = Object.keys(viec).find((k) => k !== 'id' && k !== 'loai' && !ten.includes(k));
  if (la !== undefined) return { loi: `truong la trong viec ${loai}: ${la.slice(0, 40)}` };
  const ra = { id, loai };
  if (coTuyChon) ra.tuy_chon = {};
  for (const k of ten) {
    const { kiem, chep } = TRUONG[k];
    const can = TRUONG[k].can === true || (Array.isArray(TRUONG[k].can) && TRUONG[k].can.includes(loai));
    const v = coRieng(viec, k) ? viec[k] : undefined;
    if (v === undefined || (v === null && !can)) {
      if (can) return { loi: `viec thieu ${k}` };
      continue;
    }
    const loi = kiem(v);
    if (loi) return { loi };
    const gt = chep ? chep(v) : v;
    if (TRUONG_GOC.has(k)) ra[k] = gt;
    else ra.tuy_chon[k] = gt;
  }
  return { viec: ra };
}

module.exports = { kiemTraViec, kiemTraIdHoSo, kiemTraMuiGio, idCuaViec, laChiDoc, laLau, kieu, LOAI_VIEC, ID_HO_SO_TOI_DA };

'use strict';
// Jobs from the central server: checked field by field before anything runs,
// so a malformed job is answered with an error naming the problem and never
// reaches the file system or the browser's command line. What comes out is a
// fresh object of known fields and types; nothing of the server's object
// (its prototype, getters, extra keys) travels further.

// Job kinds. `chiDoc`: the job changes nothing, so its result need not be
// kept or journaled (running it again gives the current answer).
const LOAI = {
  mo: {},
  dong: {},
  liet_ke: { chiDoc: true },
  xoa: {},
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

const SCHEME_PROXY = new Set(['http', 'https', 'socks4', 'socks5']);

// One server only: the browser's flag would read ";" and "," as lists and
// rules, and it takes no credentials. The port is read from the text itself:
// the URL parser drops a scheme's default port ("http://h:80").
function kiemTraProxy(v) {
  if (typeof v !== 'string') return 'proxy phai la chuoi';
  const m = /^([a-z0-9]+):\/\/(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(?::(\d{1,5}))?$/.exec(v);
  if (!m) return 'proxy phai co dang scheme://may:cong';
  if (!SCHEME_PROXY.has(m[1])) return 'proxy chi nhan http, https, socks4, socks5';
  const cong = Number(m[3]);
  if (!m[3] || cong < 1 || cong > 65535) return 'proxy phai co may va cong';
  try {
    if (!new URL(v).hostname) return 'proxy phai co may va cong';
  } catch {
    return 'proxy khong phai URL';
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

// Every field a job may carry, one line each: the kinds that take it, whether
// they need it, its check (an error text, or null), and how the checked value
// is copied into the job that goes on (default: as it is, for strings,
// numbers and booleans). `ho_so` sits on the job itself, every other field
// under `tuy_chon`. A null optional field counts as absent.
const TRUONG = {
  ho_so: { loai: ['mo', 'dong', 'xoa'], can: true, kiem: kiemTraIdHoSo },
  dia_chi: { loai: ['mo'], kiem: kiemTraDiaChi, chep: (v) => new URL(v).href },
  proxy: { loai: ['mo'], kiem: kiemTraProxy },
  ngon_ngu: { loai: ['mo'], kiem: kiemTraNgonNgu },
  kich_thuoc: { loai: ['mo'], kiem: kiemTraKichThuoc, chep: (v) => ({ rong: v.rong, cao: v.cao }) },
  user_agent: { loai: ['mo'], kiem: kiemTraUserAgent },
  an: { loai: ['mo'], kiem: (v) => (typeof v === 'boolean' ? null : 'an phai la true hoac false') },
  dong_bo: { loai: ['mo'], kiem: (v) => (typeof v === 'boolean' ? null : 'dong_bo phai la true hoac false') },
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
    const { can, kiem, chep } = TRUONG[k];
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

module.exports = { kiemTraViec, kiemTraIdHoSo, idCuaViec, laChiDoc, kieu, LOAI_VIEC, ID_HO_SO_TOI_DA };

'use strict';
// Jobs from the central server: checked field by field before anything runs,
// so a malformed job is answered with an error naming the problem and never
// reaches the file system or the browser's command line.

const LOAI_VIEC = ['mo', 'dong', 'liet_ke', 'xoa'];
const CAN_HO_SO = new Set(['mo', 'dong', 'xoa']);
const TRUONG_CHUNG = new Set(['id', 'loai', 'ho_so']);
const TRUONG_MO = new Set(['dia_chi', 'proxy', 'ngon_ngu', 'kich_thuoc', 'user_agent', 'an', 'dong_bo']);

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

const SCHEME_PROXY = new Set(['http:', 'https:', 'socks4:', 'socks5:']);

function kiemTraProxy(v) {
  if (typeof v !== 'string') return 'proxy phai la chuoi';
  // One server only: the browser's flag would read ";" and "," as lists and
  // rules, and it takes no credentials.
  if (!/^[a-z0-9]+:\/\/[A-Za-z0-9.\-[\]:]+$/.test(v)) return 'proxy phai co dang scheme://may:cong';
  let u;
  try {
    u = new URL(v);
  } catch {
    return 'proxy khong phai URL';
  }
  if (!SCHEME_PROXY.has(u.protocol)) return 'proxy chi nhan http, https, socks4, socks5';
  if (!u.hostname || !u.port) return 'proxy phai co may va cong';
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
  dong_bo: (v) => (typeof v === 'boolean' ? null : 'dong_bo phai la true hoac false'),
};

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
  const duocPhep = loai === 'mo' ? new Set([...TRUONG_CHUNG, ...TRUONG_MO]) : TRUONG_CHUNG;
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
  }
  return { viec: ra };
}

module.exports = { kiemTraViec, kiemTraIdHoSo, idCuaViec, LOAI_VIEC, ID_HO_SO_TOI_DA };

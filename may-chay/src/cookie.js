'use strict';
// A profile's cookies out and in, in three formats: the JSON that cookie
// extensions export, Netscape cookies.txt ("#HttpOnly_" marks HttpOnly), and a
// Cookie header's "a=1; b=2" for one address. An import is checked whole
// before anything changes: a bad entry refuses it all, naming the entry and
// why. The checks keep every cookie one the browser takes exactly as given,
// and the counts within what it keeps (it evicts past 180 cookies a domain
// and about 3,300 in all), so what goes in comes out the same.

const DINH_DANG = ['json', 'netscape', 'header'];
const TOI_DA_SO = 3000;
const TOI_DA_MIEN = 180;
const TOI_DA_COOKIE = 4096;        // name and value, bytes
const TOI_DA_THUOC_TINH = 1024;    // domain, path
const TOI_DA_TONG = 4 * 1024 * 1024;
const HAN_TOI_DA_GIAY = 400 * 24 * 3600;

const SAME_SITE_VAO = {
  no_restriction: 'None', none: 'None', lax: 'Lax', strict: 'Strict', unspecified: undefined,
};
const SAME_SITE_RA = { None: 'no_restriction', Lax: 'lax', Strict: 'strict' };

class LoiCookie extends Error {}

const coRieng = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// RFC 6265 token characters for a name; for a value any printable ASCII but
// ";" (what browsers store), with no space at either end.
const TEN_HOP_LE = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const GIA_TRI_HOP_LE = /^(?:[\x21-\x3a\x3c-\x7e](?:[\x20-\x3a\x3c-\x7e]*[\x21-\x3a\x3c-\x7e])?)?$/;
const DUONG_HOP_LE = /^\/[\x21-\x3a\x3c-\x7e]*$/;
const NHAN = /^(?!-)[a-z0-9-]{1,63}(?<!-)$/;
const IPV4 = /^(25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3}$/;

function laTenMay(s) {
  if (IPV4.test(s)) return 'ip';
  const nhan = s.split('.');
  return nhan.every((n) => NHAN.test(n)) && !/^\d+$/.test(nhan[nhan.length - 1]) ? 'ten' : null;
}

// Checks one cookie in the runner's form and returns the reason it is bad, or null.
function loiCookie(c, bayGio) {
  if (!TEN_HOP_LE.test(c.name)) return 'ten cookie rong hoac co ky tu khong hop le';
  if (!GIA_TRI_HOP_LE.test(c.value)) return 'gia tri co ky tu khong hop le (chi ASCII in duoc, khong ";", khong cach o hai dau)';
  if (Buffer.byteLength(c.name) + Buffer.byteLength(c.value) > TOI_DA_COOKIE) return `ten va gia tri qua ${TOI_DA_COOKIE} byte`;
  const mien = c.domain.startsWith('.') ? c.domain.slice(1) : c.domain;
  if (c.domain.length > TOI_DA_THUOC_TINH || !mien || mien !== mien.toLowerCase()) return 'ten mien khong hop le';
  const loaiMay = laTenMay(mien);
  if (!loaiMay) return 'ten mien khong hop le';
  if (c.domain.startsWith('.') && (loaiMay === 'ip' || !mien.includes('.'))) {
    return 'cookie cho ca mien can ten mien co it nhat hai nhan (khong phai IP)';
  }
  if (!DUONG_HOP_LE.test(c.path) || c.path.length > TOI_DA_THUOC_TINH) return 'duong dan phai bat dau bang "/" va chi gom ASCII in duoc';
  if (c.expires !== -1) {
    if (!Number.isFinite(c.expires) || c.expires <= bayGio) return 'han dung da qua hoac khong hop le';
    if (c.expires > bayGio + HAN_TOI_DA_GIAY + 86400) return 'han dung qua 400 ngay (trinh duyet se cat bot)';
  }
  if (c.sameSite === 'None' && !c.secure) return 'SameSite=None can Secure';
  if (c.name.startsWith('__Secure-') && !c.secure) return 'ten __Secure- can Secure';
  if (c.name.startsWith('__Host-') && (!c.secure || c.domain.startsWith('.') || c.path !== '/')) {
    return 'ten __Host- can Secure, khong Domain va Path=/';
  }
  if (c.partitionKey) {
    const { topLevelSite: s } = c.partitionKey;
    let u;
    try {
      u = new URL(s);
    } catch {
      return 'partitionKey.topLevelSite khong phai dia chi';
    }
    if (u.protocol !== 'https:' || u.origin !== s || u.port || !laTenMay(u.hostname)) {
      return 'partitionKey.topLevelSite phai co dang "https://ten-mien" (khong cong, khong duong dan)';
    }
    if (!c.secure) return 'cookie phan vung (partitionKey) can Secure';
  }
  return null;
}

const laBool = (v) => typeof v === 'boolean';

// One entry of the extensions' JSON to the runner's form; a text on error.
function tuJson(m) {
  if (!m || typeof m !== 'object' || Array.isArray(m)) return 'khong phai doi tuong';
  for (const k of ['name', 'value', 'domain']) if (typeof m[k] !== 'string') return `thieu ${k} (chuoi)`;
  for (const k of ['httpOnly', 'secure', 'hostOnly', 'session']) {
    if (coRieng(m, k) && m[k] !== null && !laBool(m[k])) return `${k} phai la true hoac false`;
  }
  if (coRieng(m, 'path') && typeof m.path !== 'string') return 'path phai la chuoi';
  let sameSite;
  if (coRieng(m, 'sameSite') && m.sameSite !== null) {
    const k = typeof m.sameSite === 'string' ? m.sameSite.toLowerCase() : null;
    if (k === null || !coRieng(SAME_SITE_VAO, k)) return 'sameSite phai la no_restriction, lax, strict hoac unspecified';
    sameSite = SAME_SITE_VAO[k];
  }
  const han = coRieng(m, 'expirationDate') ? m.expirationDate : m.expires;
  let expires = -1;
  if (m.session !== true && han !== undefined && han !== null && han !== -1) {
    if (typeof han !== 'number') return 'expirationDate phai la so giay';
    expires = han;
  }
  let { domain } = m;
  // The extensions mark a host-only cookie with hostOnly and may still put a
  // dot in front; without hostOnly the dot decides.
  if (m.hostOnly === true && domain.startsWith('.')) domain = domain.slice(1);
  if (m.hostOnly === false && !domain.startsWith('.')) domain = `.${domain}`;
  const c = { name: m.name, value: m.value, domain, path: m.path || '/', expires, httpOnly: m.httpOnly === true,
    secure: m.secure === true, sameSite };
  if (coRieng(m, 'partitionKey') && m.partitionKey !== null && m.partitionKey !== undefined) {
    const p = m.partitionKey;
    if (!p || typeof p !== 'object' || typeof p.topLevelSite !== 'string'
        || (coRieng(p, 'hasCrossSiteAncestor') && !laBool(p.hasCrossSiteAncestor))) {
      return 'partitionKey phai la {topLevelSite, hasCrossSiteAncestor}';
    }
    c.partitionKey = { topLevelSite: p.topLevelSite, hasCrossSiteAncestor: p.hasCrossSiteAncestor === true };
  }
  return c;
}

function docJson(duLieu) {
  let d;
  try {
    d = JSON.parse(duLieu);
  } catch {
    throw new LoiCookie('du_lieu khong phai JSON');
  }
  if (!Array.isArray(d)) throw new LoiCookie('du_lieu JSON phai la mang cookie');
  return d.map((m, i) => ({ so: i + 1, c: tuJson(m), ten: m && typeof m.name === 'string' ? m.name : '' }));
}

function docNetscape(duLieu) {
  const ra = [];
  const dong = duLieu.split(/\r?\n/);
  dong.forEach((l, i) => {
    let httpOnly = false;
    if (l.startsWith('#HttpOnly_')) {
      httpOnly = true;
      l = l.slice('#HttpOnly_'.length);
    } else if (l.startsWith('#') || l.trim() === '') {
      return;
    }
    const p = l.split('\t');
    const so = i + 1;
    if (p.length !== 7) return ra.push({ so, dong: true, c: 'can 7 cot cach nhau bang tab', ten: '' });
    const [domain, conMien, duong, secure, han, name, value] = p;
    if (!['TRUE', 'FALSE'].includes(conMien) || !['TRUE', 'FALSE'].includes(secure)) {
      return ra.push({ so, dong: true, c: 'cot 2 va 4 phai la TRUE hoac FALSE', ten: name });
    }
    if (!/^\d{1,12}$/.test(han)) return ra.push({ so, dong: true, c: 'han dung phai la so giay nguyen', ten: name });
    const mien = domain.startsWith('.') ? domain.slice(1) : domain;
    const c = { name, value, domain: conMien === 'TRUE' ? `.${mien}` : mien, path: duong, expires: Number(han) === 0 ? -1 : Number(han),
      httpOnly, secure: secure === 'TRUE', sameSite: undefined };
    return ra.push({ so, dong: true, c, ten: name });
  });
  return ra;
}

function docHeader(duLieu, diaChi) {
  if (!diaChi) throw new LoiCookie('dinh dang header can dia_chi');
  const u = new URL(diaChi);
  const secure = u.protocol === 'https:';
  const ra = [];
  const phan = duLieu.replace(/^cookie:\s*/i, '').split(';').map((s) => s.trim()).filter(Boolean);
  phan.forEach((s, i) => {
    const bang = s.indexOf('=');
    if (bang <= 0) return ra.push({ so: i + 1, c: 'moi phan phai co dang ten=gia_tri', ten: '' });
    const name = s.slice(0, bang);
    return ra.push({ so: i + 1, ten: name, c: { name, value: s.slice(bang + 1), domain: u.hostname, path: '/', expires: -1,
      httpOnly: false, secure, sameSite: undefined } });
  });
  return ra;
}

// The import's cookies in the runner's form, every one checked, or a throw
// naming the first bad one.
function docNhap(dinhDang, duLieu, diaChi, bayGio = Date.now() / 1000) {
  if (Buffer.byteLength(duLieu) > TOI_DA_TONG) throw new LoiCookie(`du_lieu qua ${TOI_DA_TONG} byte`);
  const ds = dinhDang === 'json' ? docJson(duLieu) : dinhDang === 'netscape' ? docNetscape(duLieu) : docHeader(duLieu, diaChi);
  if (ds.length > TOI_DA_SO) throw new LoiCookie(`qua nhieu cookie: ${ds.length}, toi da ${TOI_DA_SO}`);
  const theoMien = new Map();
  const daCo = new Map();
  const ra = [];
  for (const { so, c, ten, dong } of ds) {
    const noi = dong ? `dong ${so}` : `cookie thu ${so}`;
    const tenHien = ten ? ` (${JSON.stringify(String(ten).slice(0, 40))})` : '';
    const loi = typeof c === 'string' ? c : loiCookie(c, bayGio);
    if (loi) throw new LoiCookie(`${noi}${tenHien}: ${loi}`);
    const mien = c.domain.replace(/^\./, '');
    theoMien.set(mien, (theoMien.get(mien) || 0) + 1);
    if (theoMien.get(mien) > TOI_DA_MIEN) throw new LoiCookie(`${noi}${tenHien}: qua ${TOI_DA_MIEN} cookie cho ten mien ${mien}`);
    const khoa = JSON.stringify([c.name, c.domain, c.path, c.partitionKey ? c.partitionKey.topLevelSite : '']);
    if (daCo.has(khoa)) throw new LoiCookie(`${noi}${tenHien}: trung voi ${daCo.get(khoa)}`);
    daCo.set(khoa, noi);
    ra.push(c);
  }
  return ra;
}

// The browser's cookie (DevTools Storage.getCookies) in the runner's form.
function tuTrinhDuyet(c) {
  const r = { name: c.name, value: c.value, domain: c.domain, path: c.path, expires: c.session ? -1 : c.expires,
    httpOnly: !!c.httpOnly, secure: !!c.secure, sameSite: c.sameSite };
  if (c.partitionKey && typeof c.partitionKey === 'object') {
    r.partitionKey = { topLevelSite: c.partitionKey.topLevelSite, hasCrossSiteAncestor: !!c.partitionKey.hasCrossSiteAncestor };
  }
  return r;
}

// The runner's form as a DevTools CookieParam: a host-only cookie is set by
// its address (a domain would make it one for the whole domain).
function thanhThamSo(c) {
  const p = { name: c.name, value: c.value, path: c.path, httpOnly: c.httpOnly, secure: c.secure };
  if (c.domain.startsWith('.')) p.domain = c.domain;
  else p.url = `${c.secure ? 'https' : 'http'}://${c.domain}${c.path}`;
  if (c.expires !== -1) p.expires = c.expires;
  if (c.sameSite) p.sameSite = c.sameSite;
  if (c.partitionKey) p.partitionKey = c.partitionKey;
  return p;
}

function khopMien(c, tenMien) {
  if (!tenMien) return true;
  const m = c.domain.replace(/^\./, '');
  return m === tenMien || m.endsWith(`.${tenMien}`);
}

function viet(dinhDang, ds) {
  if (dinhDang === 'json') {
    return JSON.stringify(ds.map((c) => {
      const o = { name: c.name, value: c.value, domain: c.domain, hostOnly: !c.domain.startsWith('.'), path: c.path,
        secure: c.secure, httpOnly: c.httpOnly, sameSite: SAME_SITE_RA[c.sameSite] || 'unspecified',
        session: c.expires === -1 };
      if (c.expires !== -1) o.expirationDate = c.expires;
      if (c.partitionKey) o.partitionKey = c.partitionKey;
      return o;
    }), null, 1);
  }
  if (dinhDang === 'netscape') {
    const dong = ['# Netscape HTTP Cookie File'];
    for (const c of ds) {
      dong.push([`${c.httpOnly ? '#HttpOnly_' : ''}${c.domain}`, c.domain.startsWith('.') ? 'TRUE' : 'FALSE', c.path,
        c.secure ? 'TRUE' : 'FALSE', c.expires === -1 ? 0 : Math.floor(c.expires), c.name, c.value].join('\t'));
    }
    return `${dong.join('\n')}\n`;
  }
  return ds.map((c) => `${c.name}=${c.value}`).join('; ');
}

// The same cookie, for the import's check that the browser took it.
const khoaCookie = (c) => JSON.stringify([c.name, c.domain, c.path, c.partitionKey ? c.partitionKey.topLevelSite : '']);

async function xuat(cdp, { dinh_dang: dinhDang, ten_mien: tenMien }) {
  const { cookies } = await cdp.send('Storage.getCookies', {});
  const ds = cookies.map(tuTrinhDuyet).filter((c) => khopMien(c, tenMien));
  return { dinh_dang: dinhDang, so: ds.length, du_lieu: viet(dinhDang, ds) };
}

// All or nothing: checked before, and should the browser still refuse or
// drop any, its cookies as they were are put back.
async function nhap(cdp, ds) {
  const { cookies: truoc } = await cdp.send('Storage.getCookies', {});
  try {
    await cdp.send('Storage.setCookies', { cookies: ds.map(thanhThamSo) });
    const { cookies: sau } = await cdp.send('Storage.getCookies', {});
    const co = new Map(sau.map((c) => [khoaCookie(c), c]));
    for (const [i, c] of ds.entries()) {
      const b = co.get(khoaCookie(c));
      if (!b || b.value !== c.value) throw new LoiCookie(`cookie thu ${i + 1} (${JSON.stringify(c.name)}): trinh duyet khong nhan`);
    }
    // Nor may the browser have evicted cookies it had to make room (past
    // its own caps, with what the profile already holds).
    const mat = truoc.find((c) => !co.has(khoaCookie(c)));
    if (mat) {
      throw new LoiCookie(`trinh duyet se bo cookie "${mat.name}" cua ${mat.domain} de co cho: ho so qua nhieu cookie `
        + `(toi da ${TOI_DA_MIEN} moi ten mien, khoang 3300 tat ca)`);
    }
  } catch (e) {
    await cdp.send('Storage.clearCookies', {});
    if (truoc.length) await cdp.send('Storage.setCookies', { cookies: truoc.map((c) => thanhThamSo(tuTrinhDuyet(c))) });
    throw e instanceof LoiCookie ? e : new LoiCookie(`trinh duyet tu choi: ${e.message}`);
  }
  return { da_nhap: ds.length };
}

module.exports = { xuat, nhap, docNhap, viet, tuTrinhDuyet, LoiCookie, DINH_DANG, TOI_DA_SO, TOI_DA_MIEN };

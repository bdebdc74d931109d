'use strict';
// The central server and its chunk store, in memory, as the sync protocol
// describes them (docs/sync-protocol.md): leases with a TTL on the simulated
// clock, commits by compare-and-swap, chunks stored whole and never
// overwritten, signed chunk addresses that expire. Time is the simulation's
// true time; machines may see it skewed.
//
// Retention and collection follow the stand-in's rules on the simulated
// clock: `don` drops the versions the policy does not keep, then the chunks
// no kept version names, except those stored, or reported present by `can`
// or handed out by `lay`, less than the grace ago.

const crypto = require('node:crypto');

const TTL_MAC_DINH = 30;
const URL_SONG_MS = 10 * 60 * 1000;
const MANIFEST_TOI_DA = 16 * 1024 * 1024;
const GIU_BAN = 20;
const GIU_NGAY_MS = 7 * 86400 * 1000;
const AN_HAN_MS = 3600 * 1000;

class MayChu {
  constructor({ ngauNhien, bayGio, ttl = TTL_MAC_DINH, giuBan = GIU_BAN, giuNgayMs = GIU_NGAY_MS, anHanMs = AN_HAN_MS }) {
    this.nn = ngauNhien;
    this.bayGio = bayGio;
    this.ttl = ttl;
    Object.assign(this, { giuBan, giuNgayMs, anHanMs });
    this.bimat = ngauNhien.bytes(32);
    this.hoSo = new Map();   // id -> { khoaGoc, ban: [{phien_ban, manifest, khuc, goc, nut, luc}] (kept, oldest first), thue }
    this.khuc = new Map();   // `${id}/${name}` -> { ban: Buffer, luc, hoiLuc }
    this.soThue = 0;
    this.ghi = [];           // what the server did, for a failing seed's account
  }

  hs(id) {
    if (!this.hoSo.has(id)) {
      this.hoSo.set(id, { khoaGoc: this.nn.bytes(32), ban: [], thue: null });
    }
    return this.hoSo.get(id);
  }

  moiNhat(id) {
    const h = this.hs(id);
    return h.ban.length ? h.ban[h.ban.length - 1] : null;
  }

  // The lease holder now, or null when it has expired.
  chuThue(id) {
    const t = this.hs(id).thue;
    return t && t.het > this.bayGio() ? t : null;
  }

  ky(method, id, ten, het) {
    return crypto.createHmac('sha256', this.bimat).update(`${method}\n${id}\n${ten}\n${het}`).digest('hex');
  }

  url(method, id, ten) {
    const het = this.bayGio() + URL_SONG_MS;
    return `/kho/${encodeURIComponent(id)}/${ten}?het=${het}&ky=${this.ky(method, id, ten, het)}`;
  }

  // -- the JSON calls: (call, body) -> [status, answer]

  api(lam, than) {
    if (!than || typeof than.nut !== 'string' || typeof than.ho_so !== 'string') return [400, { loi: 'thieu nut hay ho so' }];
    const f = {
      thue: this.thue, tra: this.tra, ban: this.ban, can: this.can, lay: this.lay, chot: this.chot,
      'chot-kem': this.chotKem,
    }[lam];
    if (!f) return [404, { loi: 'khong co loi goi nay' }];
    return f.call(this, than);
  }

  thue({ nut, ho_so: id, ma }) {
    const h = this.hs(id);
    const t = this.chuThue(id);
    const moi = () => {
      // goc: the version the lease was taken at, kept while it lives.
      const m = this.moiNhat(id);
      h.thue = { ma: `thue-${++this.soThue}`, nut, het: this.bayGio() + this.ttl * 1000, goc: m ? m.phien_ban : 0 };
      this.ghi.push(`${this.bayGio()} thue ${id} -> ${nut} ${h.thue.ma}`);
      return this.traThue(h);
    };
    if (ma !== undefined && ma !== null) {
      // A renewal keeps the lease it names, or fails: it never takes a new one.
      // Past its TTL it is still ours while nobody else has taken it.
      if (h.thue && h.thue.ma === ma && h.thue.nut === nut) {
        h.thue.het = this.bayGio() + this.ttl * 1000;
        return this.traThue(h);
      }
      return [409, { loi: 'mat quyen mo ho so', ly_do: 'mat-thue' }];
    }
    if (t && t.nut !== nut) return [409, { loi: `ho so dang mo tren may khac (${t.nut})`, ly_do: 'dang-mo', nut: t.nut }];
    // Nobody, an expired lease, or this node's own (a restarted runner).
    return moi();
  }

  traThue(h) {
    const m = h.ban.length ? h.ban[h.ban.length - 1].phien_ban : 0;
    return [200, { ma: h.thue.ma, ttl: this.ttl, khoa: h.khoaGoc.toString('base64'), phien_ban: m }];
  }

  coThue(id, nut, ma) {
    const t = this.chuThue(id);
    return t && t.nut === nut && t.ma === ma;
  }

  tra({ nut, ho_so: id, ma }) {
    const h = this.hs(id);
    if (h.thue && h.thue.ma === ma && h.thue.nut === nut) {
      h.thue = null;
      this.ghi.push(`${this.bayGio()} tra ${id} <- ${nut}`);
    }
    return [200, {}];
  }

  // The latest version, or the one asked for while it is kept.
  ban({ ho_so: id, phien_ban: so }) {
    const m = this.moiNhat(id);
    const moi = m ? m.phien_ban : 0;
    let b = m;
    if (so !== undefined && so !== null) {
      if (!Number.isSafeInteger(so) || so < 1) return [400, { loi: 'phien_ban phai la so nguyen duong' }];
      b = this.hs(id).ban.find((x) => x.phien_ban === so);
      if (!b) return [404, { loi: `khong co phien ban ${so}`, ly_do: 'khong-co-phien-ban' }];
    }
    if (!b) return [200, { phien_ban: 0, manifest: null, nut: null, luc: null, moi_nhat: 0 }];
    return [200, { phien_ban: b.phien_ban, manifest: b.manifest, nut: b.nut, luc: b.luc, moi_nhat: moi }];
  }

  can({ nut, ho_so: id, ma, khuc }) {
    if (!this.coThue(id, nut, ma)) return [409, { loi: 'khong giu quyen mo ho so', ly_do: 'mat-thue' }];
    if (!Array.isArray(khuc)) return [400, { loi: 'khuc phai la danh sach' }];
    const thieu = [];
    const url = {};
    for (const k of khuc) {
      const c = this.khuc.get(`${id}/${k}`);
      if (c) {
        c.hoiLuc = this.bayGio();
      } else {
        thieu.push(k);
        url[k] = this.url('PUT', id, k);
      }
    }
    return [200, { thieu, url }];
  }

  lay({ nut, ho_so: id, ma, khuc }) {
    if (!this.coThue(id, nut, ma)) return [409, { loi: 'khong giu quyen mo ho so', ly_do: 'mat-thue' }];
    if (!Array.isArray(khuc)) return [400, { loi: 'khuc phai la danh sach' }];
    const url = {};
    for (const k of khuc) {
      const c = this.khuc.get(`${id}/${k}`);
      if (c) c.hoiLuc = this.bayGio();
      url[k] = this.url('GET', id, k);
    }
    return [200, { url }];
  }

  chot({ nut, ho_so: id, ma, goc, manifest, khuc, tra }) {
    if (!this.coThue(id, nut, ma)) return [409, { loi: 'khong giu quyen mo ho so', ly_do: 'mat-thue' }];
    if (typeof manifest !== 'string' || manifest.length > MANIFEST_TOI_DA || !Array.isArray(khuc)) {
      return [400, { loi: 'manifest sai' }];
    }
    const m = this.moiNhat(id);
    const hienTai = m ? m.phien_ban : 0;
    if (goc !== hienTai) return [409, { loi: 'phien ban da cu', ly_do: 'xung-dot', phien_ban: hienTai }];
    for (const k of khuc) {
      if (!this.khuc.has(`${id}/${k}`)) return [409, { loi: `thieu khuc ${k}`, ly_do: 'thieu-khuc' }];
    }
    const b = { phien_ban: hienTai + 1, manifest, khuc: [...new Set(khuc)], goc, nut, luc: this.bayGio() };
    this.hs(id).ban.push(b);
    this.ghi.push(`${this.bayGio()} chot ${id} v${b.phien_ban} tu ${nut}`);
    // The lease given back with the commit, when asked.
    if (tra === true) {
      this.tra({ nut, ho_so: id, ma });
      return [200, { phien_ban: b.phien_ban, tra: true }];
    }
    return [200, { phien_ban: b.phien_ban }];
  }

  // A commit with its chunks: each stored first (whole, never over a name),
  // by the lease holder only, then the commit as any other.
  chotKem(than) {
    const { nut, ho_so: id, ma, khuc, kemBan } = than;
    if (!this.coThue(id, nut, ma)) return [409, { loi: 'khong giu quyen mo ho so', ly_do: 'mat-thue' }];
    if (!Array.isArray(kemBan) || !Array.isArray(khuc) || !kemBan.every(([k]) => khuc.includes(k))) {
      return [400, { loi: 'khuc kem sai' }];
    }
    for (const [k, b] of kemBan) {
      const khoa = `${id}/${k}`;
      if (!this.khuc.has(khoa)) this.khuc.set(khoa, { ban: Buffer.from(b), luc: this.bayGio(), hoiLuc: -Infinity });
    }
    return this.chot(than);
  }

  // -- the store behind the signed addresses: (method, url, body) -> [status, body]

  kho(method, url, than) {
    const u = new URL(url, 'http://kho.mo-phong');
    const m = /^\/kho\/([^/]+)\/([0-9a-f]{64})$/.exec(u.pathname);
    if (!m) return [404, Buffer.alloc(0)];
    const id = decodeURIComponent(m[1]);
    const ten = m[2];
    const het = Number(u.searchParams.get('het'));
    const ky = u.searchParams.get('ky') || '';
    if (!(het > this.bayGio()) || ky !== this.ky(method, id, ten, het)) return [403, Buffer.alloc(0)];
    const khoa = `${id}/${ten}`;
    if (method === 'GET') {
      const c = this.khuc.get(khoa);
      return c ? [200, c.ban] : [404, Buffer.alloc(0)];
    }
    if (method === 'PUT') {
      // Stored whole or not at all, and never over an existing name.
      if (this.khuc.has(khoa)) return [412, Buffer.alloc(0)];
      this.khuc.set(khoa, { ban: Buffer.from(than), luc: this.bayGio(), hoiLuc: -Infinity });
      return [200, Buffer.alloc(0)];
    }
    return [405, Buffer.alloc(0)];
  }

  // -- retention and collection

  // The version numbers of id the policy keeps now.
  giuLai(id) {
    const bay = this.bayGio();
    const ds = this.hs(id).ban;
    const giu = new Set(ds.slice(-Math.max(1, this.giuBan)).map((b) => b.phien_ban));
    for (const b of ds) if (b.luc >= bay - this.giuNgayMs) giu.add(b.phien_ban);
    const t = this.chuThue(id);
    if (t) giu.add(t.goc);
    return giu;
  }

  don() {
    const bay = this.bayGio();
    const ra = { ban_xoa: 0, khuc_xoa: 0, khuc_giu: 0 };
    const dung = new Set();
    for (const [id, h] of this.hoSo) {
      const giu = this.giuLai(id);
      const truoc = h.ban.length;
      h.ban = h.ban.filter((b) => giu.has(b.phien_ban));
      ra.ban_xoa += truoc - h.ban.length;
      for (const b of h.ban) for (const k of b.khuc) dung.add(`${id}/${k}`);
    }
    for (const [khoa, c] of this.khuc) {
      if (dung.has(khoa)) continue;
      if (bay - c.luc < this.anHanMs || bay - c.hoiLuc < this.anHanMs) {
        ra.khuc_giu++;
        continue;
      }
      this.khuc.delete(khoa);
      ra.khuc_xoa++;
    }
    this.ghi.push(`${bay} don ${JSON.stringify(ra)}`);
    return ra;
  }
}

module.exports = { MayChu, URL_SONG_MS };

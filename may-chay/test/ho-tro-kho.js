'use strict';
// A small sync store on loopback for the runner's tests: the JSON calls and
// the chunk addresses of docs/sync-protocol.md, kept in memory, with a few
// faults a test can arm. Every manifest ever committed is kept, so a test can
// check each can still be downloaded.

const crypto = require('node:crypto');
const http = require('node:http');

function khoiKho({ ttl = 30 } = {}) {
  const s = {
    ttl,
    ho: new Map(),          // id -> { khoa, thue, phienBan, ban: [manifest base64 by version - 1] }
    khuc: new Map(),        // `${id}/${name}` -> sealed bytes
    hong: {},               // call -> how many of its next answers are lost after it is applied
    het: 0,                 // how many of the next chunk transfers find their address expired (403)
    canThieuHet: false,     // can lists every name as missing, stored or not
    doiMa: false,           // a renewal answers a new lease id
    goi: [],
  };
  const hoSo = (id) => {
    if (!s.ho.has(id)) s.ho.set(id, { khoa: crypto.randomBytes(32).toString('base64'), thue: null, ban: [] });
    return s.ho.get(id);
  };
  const coThue = (h, ma) => h.thue && h.thue.ma === ma && h.thue.het > Date.now();
  const api = (lam, d) => {
    const h = hoSo(d.ho_so);
    const bay = Date.now();
    if (lam === 'thue') {
      const t = h.thue;
      if (t && t.het > bay && t.nut !== d.nut) return [409, { loi: `ho so dang mo tren may khac (${t.nut})`, ly_do: 'dang-mo', nut: t.nut }];
      if (d.ma !== undefined && !(t && t.ma === d.ma && t.het > bay)) return [409, { loi: 'mat thue', ly_do: 'mat-thue' }];
      // The same node (a restarted runner) takes its own lease over.
      const ma = d.ma !== undefined && !s.doiMa ? d.ma : crypto.randomBytes(8).toString('hex');
      h.thue = { nut: d.nut, ma, het: bay + s.ttl * 1000 };
      return [200, { ma, ttl: s.ttl, khoa: h.khoa, phien_ban: h.ban.length }];
    }
    if (lam === 'tra') {
      if (coThue(h, d.ma)) h.thue = null;
      return [200, { ok: true }];
    }
    if (lam === 'ban') {
      // The latest, or the version asked for (a restore).
      const n = d.phien_ban === undefined ? h.ban.length : d.phien_ban;
      if (d.phien_ban !== undefined && !h.ban[n - 1]) return [404, { loi: 'khong co', ly_do: 'khong-co-phien-ban' }];
      return [200, { phien_ban: n, manifest: n ? h.ban[n - 1] : null, moi_nhat: h.ban.length }];
    }
    if (!coThue(h, d.ma)) return [409, { loi: 'mat thue', ly_do: 'mat-thue' }];
    const url = (ten) => `/kho/${d.ho_so}/${ten}`;
    if (lam === 'can') {
      const thieu = d.khuc.filter((k) => s.canThieuHet || !s.khuc.has(`${d.ho_so}/${k}`));
      return [200, { thieu, url: Object.fromEntries(thieu.map((k) => [k, url(k)])) }];
    }
    if (lam === 'lay') return [200, { url: Object.fromEntries(d.khuc.map((k) => [k, url(k)])) }];
    if (lam === 'chot-kem') {
      // The chunks come with the commit: stored first (never over a name).
      for (const [k, b] of d.kemBan) if (!s.khuc.has(`${d.ho_so}/${k}`)) s.khuc.set(`${d.ho_so}/${k}`, b);
    }
    if (lam === 'chot' || lam === 'chot-kem') {
      if (d.goc !== h.ban.length) return [409, { loi: 'xung dot', ly_do: 'xung-dot', phien_ban: h.ban.length }];
      if (d.khuc.some((k) => !s.khuc.has(`${d.ho_so}/${k}`))) return [409, { loi: 'thieu khuc', ly_do: 'thieu-khuc' }];
      h.ban.push(d.manifest);
      if (d.tra === true) {
        h.thue = null;
        return [200, { phien_ban: h.ban.length, tra: true }];
      }
      return [200, { phien_ban: h.ban.length }];
    }
    return [404, { loi: 'khong co' }];
  };
  const may = http.createServer((yc, tl) => {
    const phan = [];
    yc.on('data', (b) => phan.push(b));
    yc.on('end', () => {
      const than = Buffer.concat(phan);
      const u = new URL(yc.url, 'http://x');
      const tra = (ma, d) => {
        tl.writeHead(ma, { 'Content-Type': 'application/json' });
        tl.end(JSON.stringify(d));
      };
      if (u.pathname.startsWith('/api/dong-bo/')) {
        const lam = u.pathname.slice('/api/dong-bo/'.length);
        // khongKem: a server that takes no chunks in a commit.
        // canDai: a server that wants every body's length first.
        if (lam === 'chot-kem' && s.khongKem) return tra(404, { loi: 'khong co' });
        if (s.canDai && yc.headers['transfer-encoding']) return tra(411, { loi: 'can Content-Length' });
        let d;
        if (lam === 'chot-kem') {
          // Each chunk's bytes, the JSON, then the JSON's length.
          const n = than.readUInt32BE(than.length - 4);
          d = JSON.parse(than.subarray(than.length - 4 - n, than.length - 4).toString('utf8'));
          let tu = 0;
          d.kemBan = d.kem.map(([k, dai]) => [k, than.subarray(tu, (tu += dai))]);
          if (tu !== than.length - 4 - n) return tra(400, { loi: 'than sai do dai' });
        } else {
          d = JSON.parse(than.toString('utf8'));
        }
        s.daKem = (s.daKem || 0) + (lam === 'chot-kem' ? d.kem.length : 0);
        const [ma, dd] = api(lam, d);
        d = dd;
        s.goi.push(lam);
        if (s.hong[lam] > 0) {
          s.hong[lam]--;
          tl.destroy();
          return;
        }
        tra(ma, d);
      } else if (u.pathname.startsWith('/kho/')) {
        const k = u.pathname.slice('/kho/'.length);
        s.goi.push(`${yc.method} kho`);
        if (s.het > 0) {
          s.het--;
          return tra(403, { loi: 'dia chi het han' });
        }
        if (yc.method === 'PUT') {
          // A stored name is never replaced.
          if (s.khuc.has(k)) return tra(412, { loi: 'da co' });
          s.khuc.set(k, than);
          return tra(200, {});
        }
        if (!s.khuc.has(k)) return tra(404, {});
        // Its length said, as the stand-in and an S3 store say it.
        tl.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': s.khuc.get(k).length });
        tl.end(s.khuc.get(k));
      } else if (u.pathname === '/thu/het-thue') {
        const h = hoSo(u.searchParams.get('ho_so'));
        h.thue = null;
        tra(200, {});
      } else {
        tra(404, {});
      }
    });
  });
  return new Promise((res) => {
    may.listen(0, '127.0.0.1', () => {
      s.goc = `http://127.0.0.1:${may.address().port}`;
      s.dong = () => new Promise((r) => { may.closeAllConnections(); may.close(r); });
      res(s);
    });
  });
}

module.exports = { khoiKho };

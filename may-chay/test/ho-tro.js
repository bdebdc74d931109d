'use strict';
// What several test files share: waiting on a condition, a stand-in central
// server for the runner as a process, and the odd values a server could send.

const http = require('node:http');

// Polls `dk` (which may be async) until it gives something truthy, and returns it.
async function choDen(dk, ms = 10000, ten = 'dieu kien', buoc = 10) {
  const het = Date.now() + ms;
  for (;;) {
    const kq = await dk();
    if (kq) return kq;
    if (Date.now() > het) throw new Error(`het gio cho ${ten}`);
    await new Promise((r) => setTimeout(r, buoc));
  }
}

// A central server for the runner: polls get the queued answers (raw JSON
// text) in order, and are held while there is none; results are taken with
// `maKetQua(result)` as the status; every body is kept in `than`.
async function trungTam(t) {
  const tt = { ketQua: [], than: [], thu: 0, bao: [], hang: [], treo: [], maKetQua: () => 200, hoiCucBo: [],
    // The local door's question (docs/runner-protocol.md): refused unless a test answers.
    cucBo: () => ({ loi: 'khong cho' }) };
  const srv = http.createServer((yc, tl) => {
    const phan = [];
    yc.on('data', (d) => phan.push(d));
    yc.on('end', () => {
      const than = Buffer.concat(phan).toString();
      tt.than.push(than);
      const tra = (ma, noiDung) => {
        tl.writeHead(ma, { 'Content-Type': 'application/json' });
        tl.end(noiDung);
      };
      if (yc.url.endsWith('/viec')) {
        if (tt.hang.length > 0) return tra(200, tt.hang.shift());
        // A poll of a runner that has ended takes no answer.
        tl.on('close', () => {
          const i = tt.treo.indexOf(tra);
          if (i >= 0) tt.treo.splice(i, 1);
        });
        return tt.treo.push(tra);
      }
      if (yc.url.endsWith('/cuc-bo')) {
        const hoi = JSON.parse(than);
        tt.hoiCucBo.push(hoi);
        return tra(200, JSON.stringify(tt.cucBo(hoi)));
      }
      if (yc.url.endsWith('/ket-qua')) {
        tt.thu++;
        const kq = JSON.parse(than);
        const ma = tt.maKetQua(kq);
        if (ma >= 200 && ma < 300) tt.ketQua.push(kq);
        return tra(ma, '{}');
      }
      tt.bao.push(JSON.parse(than));
      return tra(200, '{}');
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => {
    srv.closeAllConnections();
    srv.close();
  });
  tt.goc = `http://127.0.0.1:${srv.address().port}`;
  tt.giao = (viec, them = {}) => {
    const noiDung = typeof viec === 'string' ? viec : JSON.stringify({ viec, ...them });
    const f = tt.treo.shift();
    if (f) f(200, noiDung);
    else tt.hang.push(noiDung);
  };
  tt.cua = (id) => tt.ketQua.filter((k) => k.id === id);
  // One job given, and its result once it is in.
  let so = 0;
  tt.lam = async (viec) => {
    const id = `v${++so}`;
    tt.giao([{ id, ...viec }]);
    return choDen(() => tt.ketQua.find((k) => k.id === id), 40000, `ket qua ${id}`);
  };
  return tt;
}

// Values a server could put in any field of a job, and the fields to put them in.
const GIA_TRI_LA = [null, 0, -1, 1.5, 1e308, true, false, '', [], [1, 'a'], {}, { toString: 1 }, { valueOf: 1 },
  { length: 3 }, '__proto__', 'constructor', 'toString', 'hasOwnProperty', '..', 'x'.repeat(5000),
  JSON.parse('{"__proto__": {"loai": "mo", "an": true}}'), JSON.parse('{"__proto__": {"loai": "xoa", "ho_so": "p"}}'),
  { constructor: { prototype: { an: true, ho_so: 'p' } } }];
const TRUONG_LA = ['id', 'loai', 'ho_so', 'dia_chi', 'proxy', 'ngon_ngu', 'kich_thuoc', 'user_agent', 'an',
  'mui_gio', 'vi_tri', 'dinh_dang', 'du_lieu', 'ten_mien', '__proto__', 'constructor', 'prototype', 'toString'];

module.exports = { choDen, trungTam, GIA_TRI_LA, TRUONG_LA };

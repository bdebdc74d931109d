'use strict';
// The local door against the central's way, in the same run, with a real
// runner process and real Chromium:
//  1. an open until its DevTools address answers Browser.getVersion: through
//     the door, and as a `mo` job given by long-poll (the reference; timed
//     alone first, then the two alternate); goal: door/job <= 1.05;
//  2. cookies on an open profile: an import and an export of the most one
//     import may carry (3,000: the browser keeps about 3,300 in all) through
//     the door, against the same Storage.setCookies / getCookies sent
//     straight over the profile's DevTools address; goal: under a second
//     each, and the runner's resident memory back near idle afterwards.
//
//   node bench/cua-cuc-bo.js [runner src directory] [rounds]
// Needs NODE_PATH with ws (the bundle's or the test tree's node_modules).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const goc = path.resolve(__dirname, '..');
const src = path.resolve(process.argv[2] || path.join(goc, 'build/Kestrova.app/Contents/Resources/may-chay/src'));
const soVong = Number(process.argv[3] || 5);
const { bayGio, trungVi, ngu } = require('./chung');
const WebSocket = require(require.resolve('ws', { paths: [src, ...(process.env.NODE_PATH || '').split(':')] }));

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-cua-'));

// A central that hands out the jobs it is given and allows every local use.
function trungTam() {
  const cho = [];
  const hang = [];
  const ketQua = new Map();
  const choKq = new Map();
  const srv = http.createServer((yc, tl) => {
    let than = '';
    yc.on('data', (d) => { than += d; });
    yc.on('end', () => {
      const tra = (o) => { tl.writeHead(200, { 'Content-Type': 'application/json' }); tl.end(JSON.stringify(o)); };
      if (yc.url.endsWith('/viec')) {
        if (hang.length) return tra({ viec: hang.splice(0), gioi_han: 50 });
        return cho.push(tra);
      }
      if (yc.url.endsWith('/cuc-bo')) return tra({ tuy_chon: { an: true } });
      if (yc.url.endsWith('/ket-qua')) {
        const kq = JSON.parse(than);
        ketQua.set(kq.id, kq);
        const f = choKq.get(kq.id);
        if (f) f(kq);
      }
      return tra({});
    });
  });
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r({
    goc: `http://127.0.0.1:${srv.address().port}`,
    lam(viec) {
      const p = new Promise((res) => choKq.set(viec.id, res));
      const f = cho.shift();
      if (f) f({ viec: [viec], gioi_han: 50 });
      else hang.push(viec);
      return p;
    },
    dong: () => { srv.closeAllConnections(); srv.close(); },
  })));
}

function goiCua(cua, duong, than) {
  return new Promise((resolve, reject) => {
    const yc = http.request({ host: '127.0.0.1', port: cua.cong, path: duong, method: than === undefined ? 'GET' : 'POST',
      headers: { Authorization: `Bearer ${cua.token}` }, agent: false }, (tl) => {
      const phan = [];
      tl.on('data', (d) => phan.push(d));
      tl.on('end', () => resolve(JSON.parse(Buffer.concat(phan).toString())));
    });
    yc.on('error', reject);
    yc.end(than === undefined ? undefined : JSON.stringify(than));
  });
}

// One DevTools call over a fresh connection to the address.
function goiDevTools(diaChi, method, params = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(diaChi, { perMessageDeflate: false, maxPayload: 1 << 30 });
    ws.on('open', () => ws.send(JSON.stringify({ id: 1, method, params })));
    ws.on('message', (d) => {
      const m = JSON.parse(d);
      if (m.id !== 1) return;
      ws.close();
      if (m.error) reject(new Error(m.error.message));
      else resolve(m.result);
    });
    ws.on('error', reject);
  });
}

const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function main() {
  const tt = await trungTam();
  const home = path.join(tmp, 'home');
  const con = spawn(process.execPath, [path.join(src, 'index.js')], {
    env: { ...process.env, KV_TRUNG_TAM_URL: tt.goc, KV_NUT: 'bench', KV_TOKEN: 'bench', KV_HOME: home },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const tep = path.join(home, 'cua-cuc-bo.json');
  let cua = null;
  while (!cua) {
    try {
      cua = JSON.parse(fs.readFileSync(tep, 'utf8'));
    } catch {
      await ngu(20);
    }
  }
  let so = 0;
  const quaCua = async () => {
    const id = `c${++so}`;
    const t0 = bayGio();
    const tt0 = await goiCua(cua, `/v1/ho-so/${id}/mo`, {});
    await goiDevTools(tt0.devtools, 'Browser.getVersion');
    const ms = bayGio() - t0;
    await goiCua(cua, `/v1/ho-so/${id}/dong`, {});
    return ms;
  };
  const quaViec = async () => {
    const id = `j${++so}`;
    const t0 = bayGio();
    const kq = await tt.lam({ id: `mo-${id}`, loai: 'mo', ho_so: id, an: true });
    await goiDevTools(kq.ket_qua.devtools, 'Browser.getVersion');
    const ms = bayGio() - t0;
    await tt.lam({ id: `dong-${id}`, loai: 'dong', ho_so: id });
    return ms;
  };
  // A first open of each warms the disk cache; the reference alone, then alternating.
  await quaViec();
  await quaCua();
  const viec = [];
  const cuaMs = [];
  for (let i = 0; i < soVong; i++) viec.push(await quaViec());
  for (let i = 0; i < soVong; i++) {
    cuaMs.push(await quaCua());
    viec.push(await quaViec());
  }
  const tv = trungVi(viec);
  const tc = trungVi(cuaMs);
  console.log(`open until DevTools answers: door ${tc.toFixed(0)} ms, job ${tv.toFixed(0)} ms (medians of ${cuaMs.length}`
    + ` and ${viec.length}); door/job ${(tc / tv).toFixed(3)} (goal <= 1.05)`);

  // Cookies: 3,000 over 20 domains, 150 each, about 300 bytes apiece.
  const N = 3000;
  const ds = Array.from({ length: N }, (_, i) => ({ name: `c${i}`, value: 'v'.repeat(280), domain: `.d${i % 20}.example`,
    hostOnly: false, path: '/', secure: true, httpOnly: i % 2 === 0, sameSite: 'lax',
    expirationDate: Math.floor(Date.now() / 1000) + 86400 * 30 }));
  const mo = await goiCua(cua, '/v1/ho-so/cookie/mo', {});
  await ngu(1000);
  const nghi = rss(con.pid);
  const thamSo = ds.map((c) => ({ name: c.name, value: c.value, domain: c.domain, path: '/', secure: true,
    httpOnly: c.httpOnly, sameSite: 'Lax', expires: c.expirationDate }));
  const vong = Math.max(3, soVong);
  const nhap = [];
  const xuat = [];
  const nhapTho = [];
  const xuatTho = [];
  let dinh = nghi;
  for (let i = 0; i < vong; i++) {
    await goiDevTools(mo.devtools, 'Storage.clearCookies');
    let t0 = bayGio();
    await goiDevTools(mo.devtools, 'Storage.setCookies', { cookies: thamSo });
    nhapTho.push(bayGio() - t0);
    t0 = bayGio();
    await goiDevTools(mo.devtools, 'Storage.getCookies');
    xuatTho.push(bayGio() - t0);
    await goiDevTools(mo.devtools, 'Storage.clearCookies');
    t0 = bayGio();
    const a = await goiCua(cua, '/v1/ho-so/cookie/cookie', { dinh_dang: 'json', du_lieu: JSON.stringify(ds) });
    nhap.push(bayGio() - t0);
    if (a.da_nhap !== N) throw new Error(JSON.stringify(a).slice(0, 300));
    t0 = bayGio();
    const b = await goiCua(cua, '/v1/ho-so/cookie/cookie?dinh_dang=json');
    xuat.push(bayGio() - t0);
    if (b.so !== N) throw new Error(`exported ${b.so}`);
    dinh = Math.max(dinh, rss(con.pid));
  }
  // V8 gives pages back once the process has been idle a while.
  const sauDo = [];
  for (const giay of [3, 10, 20]) {
    await ngu((giay - (sauDo.length ? [3, 10, 20][sauDo.length - 1] : 0)) * 1000);
    sauDo.push([giay, rss(con.pid)]);
  }
  const sau = sauDo[sauDo.length - 1][1];
  console.log(`import of ${N} cookies: door ${trungVi(nhap).toFixed(0)} ms, raw DevTools ${trungVi(nhapTho).toFixed(0)} ms;`
    + ` door/raw ${(trungVi(nhap) / trungVi(nhapTho)).toFixed(2)}; door/1 s goal ${(trungVi(nhap) / 1000).toFixed(3)}`);
  console.log(`export of ${N} cookies: door ${trungVi(xuat).toFixed(0)} ms, raw DevTools ${trungVi(xuatTho).toFixed(0)} ms;`
    + ` door/raw ${(trungVi(xuat) / trungVi(xuatTho)).toFixed(2)}; door/1 s goal ${(trungVi(xuat) / 1000).toFixed(3)}`);
  console.log(`runner memory: idle ${nghi.toFixed(1)} MB, peak ${dinh.toFixed(1)} MB, `
    + `${sauDo.map(([g, m]) => `${g} s after ${m.toFixed(1)} MB`).join(', ')}; after/idle ${(sau / nghi).toFixed(3)}`);
  await goiCua(cua, '/v1/ho-so/cookie/dong', {});
  con.kill('SIGTERM');
  await new Promise((r) => con.once('exit', r));
  tt.dong();
  fs.rmSync(tmp, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(1);
});

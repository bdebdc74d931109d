'use strict';
// The proxy path of a profile, against references measured in the same run:
//  1. open latency through an authenticated SOCKS5 proxy (microsocks -u/-P):
//     job handed to the runner -> its result with the DevTools endpoint, vs
//     the same Chromium started by hand with the same proxy unauthenticated
//     (microsocks without -u/-P, DevTools on a port of its own) until its
//     DevTools endpoint answers a command (the runner answers once its own
//     DevTools set-up is done, and a browser's endpoint answers well after it
//     writes DevToolsActivePort; the time to that file is printed too);
//  2. throughput: a 200 MB download read by a page of the profile (browser ->
//     forwarder -> microsocks with password -> server) vs the same download by
//     the same Chromium pointed at microsocks directly;
//  3. memory: the runner's resident set with 5 proxied profiles open (each has
//     loaded a page through its forwarder) vs with 5 profiles without proxy;
//     the difference per profile is what the proxy path adds.
//
//   node bench/proxy.js [runner index.js] [rounds]
// The runner defaults to the built bundle's copy (it carries its modules).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const goc = path.resolve(__dirname, '..');
const runner = path.resolve(process.argv[2] || path.join(goc, 'build/Kestrova.app/Contents/Resources/may-chay/src/index.js'));
const soVong = Number(process.argv[3] || 5);
const HO_SO_RAM = 5;
const CO_TAI = 200 * 1024 * 1024;

const src = path.dirname(runner);
const { chuanBi, moTay, bayGio, trungVi, ngu } = require('./chung');
const { trinhDuyet, thamSoTrinhDuyet, PhienDevTools, tmp, laRoot } = chuanBi(src, 'kv-bench-proxy-');
const conChay = [];

function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

function congTrong() {
  return new Promise((r) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });
}

async function microsocks(them) {
  const cong = await congTrong();
  const con = spawn('microsocks', ['-i', '127.0.0.1', '-p', String(cong), ...them], { stdio: 'ignore' });
  conChay.push(con);
  for (;;) {
    const mo = await new Promise((r) => {
      const s = net.connect(cong, '127.0.0.1', () => { s.destroy(); r(true); });
      s.on('error', () => r(false));
    });
    if (mo) return cong;
    await ngu(20);
  }
}

// A page, and 200 MB of bytes from one reused buffer.
function mayChuWeb() {
  const khuc = Buffer.alloc(1024 * 1024, 0x61);
  return http.createServer((yc, tl) => {
    if (yc.url === '/tai') {
      tl.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': CO_TAI, 'Cache-Control': 'no-store' });
      let con = CO_TAI / khuc.length;
      const viet = () => {
        while (con > 0) {
          con--;
          if (!tl.write(khuc)) return tl.once('drain', viet);
        }
        return tl.end();
      };
      return viet();
    }
    tl.writeHead(200, { 'Content-Type': 'text/html' });
    return tl.end('<title>trang</title>');
  });
}

// A minimal central server: hands out queued jobs to the long-poll and
// resolves the waiter of each result.
function mayChu() {
  const hang = [];
  let cho = null;
  const doiKq = new Map();
  const srv = http.createServer((yc, tl) => {
    let than = '';
    yc.on('data', (d) => { than += d; });
    yc.on('end', () => {
      const tra = (o) => { tl.writeHead(200, { 'Content-Type': 'application/json' }); tl.end(JSON.stringify(o)); };
      if (yc.url.endsWith('/viec')) {
        const giao = () => { const v = hang.splice(0); v.forEach((j) => { j.luc = bayGio(); }); tra({ viec: v.map((j) => j.viec) }); };
        if (hang.length) return giao();
        // A poll of a runner that has ended since is no one to give jobs to.
        giao.song = () => !yc.socket.destroyed;
        cho = giao;
        return setTimeout(() => { if (cho === giao) { cho = null; tra({ viec: [] }); } }, 20000);
      }
      if (yc.url.endsWith('/ket-qua')) {
        const kq = JSON.parse(than);
        const f = doiKq.get(kq.id);
        if (f) f(kq, bayGio());
      }
      return tra({ ok: true });
    });
  });
  return {
    srv,
    lam(viec) {
      return new Promise((res) => {
        const j = { viec };
        doiKq.set(viec.id, (kq, luc) => res({ ms: luc - j.luc, kq }));
        hang.push(j);
        if (cho && cho.song()) { const f = cho; cho = null; f(); }
      });
    },
  };
}

// Chromium by hand with an unauthenticated SOCKS5 proxy.
async function boiTay(ten, congSocks) {
  const tay = await moTay({ trinhDuyet, thamSoTrinhDuyet, thuMuc: path.join(tmp, `tay-${ten}`), laRoot,
    tuyChon: { an: true, proxy: { loai: 'socks5', may: '127.0.0.1', cong: congSocks } } });
  const ph = await PhienDevTools.noi(tay.devtools);
  await ph.gui('Browser.getVersion');
  const ms = bayGio() - tay.luc;
  ph.dong();
  return { ms, msTep: tay.ms, devtools: tay.devtools, dong: tay.dong };
}

// The page's own read of the download, in MB/s.
async function taiQua(devtools, congWeb) {
  const ph = await PhienDevTools.noi(devtools);
  try {
    const { targetInfos: ds } = await ph.gui('Target.getTargets');
    const { sessionId } = await ph.gui('Target.attachToTarget',
      { targetId: ds.find((t) => t.type === 'page').targetId, flatten: true });
    await ph.gui('Page.enable', {}, sessionId);
    const tai = new Promise((r) => ph.on('su-kien', (m, p, s) => { if (m === 'Page.loadEventFired' && s === sessionId) r(); }));
    await ph.gui('Page.navigate', { url: `http://127.0.0.1:${congWeb}/` }, sessionId);
    await tai;
    const kq = await ph.gui('Runtime.evaluate', { awaitPromise: true, returnByValue: true, expression: `(async () => {
      const t0 = performance.now();
      const rd = (await fetch('/tai', { cache: 'no-store' })).body.getReader();
      let n = 0;
      for (;;) { const { done, value } = await rd.read(); if (done) break; n += value.length; }
      return [n, performance.now() - t0];
    })()` }, sessionId);
    const [n, ms] = kq.result.value;
    if (n !== CO_TAI) throw new Error(`read ${n} bytes`);
    return n / 1048576 / (ms / 1000);
  } finally {
    ph.dong();
  }
}

(async () => {
  const congAuth = await microsocks(['-u', 'bench', '-P', 'mat-khau-bench']);
  const congTran = await microsocks([]);
  const web = mayChuWeb();
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const congWeb = web.address().port;
  const proxy = `socks5://bench:mat-khau-bench@127.0.0.1:${congAuth}`;

  const mc = mayChu();
  await new Promise((r) => mc.srv.listen(0, '127.0.0.1', r));
  const batRunner = (ten) => {
    const home = path.join(tmp, `home-${ten}`);
    fs.mkdirSync(home);
    const env = { ...process.env, KV_TRUNG_TAM_URL: `http://127.0.0.1:${mc.srv.address().port}`, KV_NUT: 'bench',
      KV_TOKEN: 'bench', KV_HOME: home };
    delete env.KV_THEO_CHA;
    const con = spawn(process.execPath, [runner], { env, stdio: 'inherit' });
    conChay.push(con);
    return con;
  };
  const dungRunner = async (con) => {
    const het = new Promise((r) => con.once('exit', r));
    con.kill('SIGTERM');
    await het;
  };
  let so = 0;
  const lam = async (viec) => {
    const r = await mc.lam({ id: `b${++so}`, ...viec });
    if (!r.kq.ok) throw new Error(r.kq.loi);
    return r;
  };

  // 1 and 2, one runner; warm-up of both paths first.
  let mayChay = batRunner('a');
  const w = await boiTay('w', congTran);
  await w.dong();
  await lam({ loai: 'mo', ho_so: 'w', an: true, proxy });
  await lam({ loai: 'dong', ho_so: 'w' });

  const tay = [];
  const tayTep = [];
  const moRunner = [];
  const moTran = [];
  const taiTay = [];
  const taiRunner = [];
  for (let i = 0; i < soVong; i++) {
    // Alternate, so drift in the machine's load hits both alike; one browser
    // at a time, so neither starts beside the other's start-up.
    const b = await boiTay(i, congTran);
    tay.push(b.ms);
    tayTep.push(b.msTep);
    if (i < 3) taiTay.push(await taiQua(b.devtools, congWeb));
    await b.dong();
    const { ms, kq } = await lam({ loai: 'mo', ho_so: `l${i}`, an: true, proxy });
    moRunner.push(ms);
    if (i < 3) taiRunner.push(await taiQua(kq.ket_qua.devtools, congWeb));
    await lam({ loai: 'dong', ho_so: `l${i}` });
    // The runner's own open without proxy, for scale.
    moTran.push((await lam({ loai: 'mo', ho_so: `t${i}`, an: true })).ms);
    await lam({ loai: 'dong', ho_so: `t${i}` });
  }
  const a = trungVi(moRunner);
  const b = trungVi(tay);
  console.log(`open latency through authenticated SOCKS5 (median of ${soVong}): runner ${a.toFixed(0)} ms, `
    + `by hand with the proxy unauthenticated ${b.toFixed(0)} ms to an answering endpoint `
    + `(${trungVi(tayTep).toFixed(0)} ms to DevToolsActivePort), ratio ${(a / b).toFixed(3)} (goal <= 1.10); `
    + `the runner without proxy ${trungVi(moTran).toFixed(0)} ms`);
  const x = trungVi(taiRunner);
  const y = trungVi(taiTay);
  console.log(`200 MB download read by a page (median of ${taiRunner.length}): profile's proxy path ${x.toFixed(0)} MB/s, `
    + `microsocks directly ${y.toFixed(0)} MB/s, ratio ${(x / y).toFixed(3)} (goal >= 0.90)`);

  // 3: the same runner code with 5 profiles, with and without proxy.
  await dungRunner(mayChay);
  const doRam = async (ten, coProxy) => {
    mayChay = batRunner(ten);
    for (let i = 0; i < HO_SO_RAM; i++) {
      await lam({ loai: 'mo', ho_so: `${ten}${i}`, an: true, dia_chi: `http://127.0.0.1:${congWeb}/`,
        ...(coProxy ? { proxy } : {}) });
    }
    await ngu(3000);
    const m = [];
    for (let i = 0; i < 5; i++) {
      m.push(rss(mayChay.pid));
      await ngu(200);
    }
    await dungRunner(mayChay);
    return trungVi(m);
  };
  const khong = await doRam('k', false);
  const co = await doRam('p', true);
  console.log(`runner memory with ${HO_SO_RAM} profiles open: with proxy ${co.toFixed(1)} MB, without ${khong.toFixed(1)} MB, `
    + `added per proxied profile ${((co - khong) / HO_SO_RAM).toFixed(2)} MB (goal <= 5)`);

  for (const c of conChay) c.kill();
  mc.srv.closeAllConnections();
  mc.srv.close();
  web.closeAllConnections();
  web.close();
  fs.rmSync(tmp, { recursive: true, force: true });
})().catch((e) => {
  console.error(e);
  for (const c of conChay) c.kill('SIGKILL');
  process.exit(1);
});

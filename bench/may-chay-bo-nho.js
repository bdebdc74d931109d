'use strict';
// Runner memory under a stream of list jobs, against a reference measured in
// the same run: the runner's resident set (now and at its peak) after N
// `liet_ke` jobs (default 10,000) with 3,000 profiles on disk, each result
// carrying every profile, beside a bare node. Needs no browser.
//
//   node bench/may-chay-bo-nho.js [runner index.js] [jobs] [profiles]
// The runner defaults to the built bundle's copy (it carries its modules).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const goc = path.resolve(__dirname, '..');
const runner = path.resolve(process.argv[2] || path.join(goc, 'build/Kestrova.app/Contents/Resources/may-chay/src/index.js'));
const SO_VIEC = Number(process.argv[3] || 10000);
const SO_HO_SO = Number(process.argv[4] || 3000);
const MOI_LAN = 500;          // jobs per poll answer
const MUC_TIEU_MB = 80;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-bo-nho-'));
const ngu = (ms) => new Promise((r) => setTimeout(r, ms));

function boNho(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const mb = (ten) => Number(new RegExp(`${ten}:\\s+(\\d+) kB`).exec(s)[1]) / 1024;
  return { rss: mb('VmRSS'), dinh: mb('VmHWM') };
}

(async () => {
  const home = path.join(tmp, 'home');
  for (let i = 0; i < SO_HO_SO; i++) fs.mkdirSync(path.join(home, 'ho-so', `hs-${String(i).padStart(5, '0')}`), { recursive: true });
  // Profiles on disk from before, as on a machine in use: the runner reuses
  // a scan of the directory only once its last change is a few seconds old.
  await ngu(2500);

  let daGiao = 0;
  let nhan = 0;
  let loi = 0;
  let hoSoCuoi = 0;
  let xong;
  const hetViec = new Promise((r) => { xong = r; });
  const srv = http.createServer((yc, tl) => {
    const phan = [];
    yc.on('data', (d) => phan.push(d));
    yc.on('end', () => {
      const tra = (o) => { tl.writeHead(200, { 'Content-Type': 'application/json' }); tl.end(JSON.stringify(o)); };
      if (yc.url.endsWith('/viec')) {
        const n = Math.min(MOI_LAN, SO_VIEC - daGiao);
        const viec = [];
        for (let i = 0; i < n; i++) viec.push({ id: `l${++daGiao}`, loai: 'liet_ke' });
        if (n > 0) return tra({ viec });
        return setTimeout(() => tra({ viec: [] }), 2000);
      }
      if (yc.url.endsWith('/ket-qua')) {
        const kq = JSON.parse(Buffer.concat(phan).toString());
        nhan++;
        if (!kq.ok) loi++;
        else hoSoCuoi = kq.ket_qua.ho_so.length;
        if (nhan === SO_VIEC) xong();
      }
      return tra({ ok: true });
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const env = { ...process.env, KV_TRUNG_TAM_URL: `http://127.0.0.1:${srv.address().port}`, KV_NUT: 'bench',
    KV_TOKEN: 'bench', KV_HOME: home };
  delete env.KV_THEO_CHA;
  const tran = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  const t0 = Date.now();
  const mayChay = spawn(process.execPath, [runner], { env, stdio: 'inherit' });
  let dinhGiua = 0;
  const doDinh = setInterval(() => {
    try {
      dinhGiua = Math.max(dinhGiua, boNho(mayChay.pid).rss);
    } catch {
      // ended
    }
  }, 200);
  await hetViec;
  const giay = (Date.now() - t0) / 1000;
  clearInterval(doDinh);
  await ngu(1000);
  const r = boNho(mayChay.pid);
  const r0 = boNho(tran.pid);
  console.log(`runner memory after ${SO_VIEC} liet_ke jobs with ${SO_HO_SO} profiles (${hoSoCuoi} in the last result, `
    + `${loi} errors, ${giay.toFixed(1)} s): resident ${r.rss.toFixed(1)} MB, peak ${r.dinh.toFixed(1)} MB; `
    + `bare node ${r0.rss.toFixed(1)} MB; ratio ${(r.dinh / r0.rss).toFixed(2)} (peak / bare node); `
    + `goal peak <= ${MUC_TIEU_MB} MB: ${r.dinh <= MUC_TIEU_MB ? 'met' : 'NOT met'}`);

  const het = new Promise((res) => mayChay.once('exit', res));
  mayChay.kill('SIGTERM');
  await het;
  tran.kill();
  srv.closeAllConnections();
  srv.close();
  fs.rmSync(tmp, { recursive: true, force: true });
})();

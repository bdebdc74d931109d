#!/usr/bin/env node
'use strict';
// The seeded sync simulation by hand (docs/sync-protocol.md, "Seeded
// scenarios").
//   node cong-cu/mo-phong.js --hat 16              replay one seed, print its account
//   node cong-cu/mo-phong.js --tu 1 --den 100000   many seeds: failures and a summary
// --buoc N: steps per scenario (40). --luong N: seeds spread over N threads (1).
// --trung-tam that: against the stand-in server's own store (tools/trung_tam)
// instead of the in-memory one.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { chayHat } = require('../mo-phong/kich-ban');

function doc(argv) {
  const ra = { buoc: 40, luong: 1, trungTam: 'mo-hinh' };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i].replace(/^--/, '');
    if (!['hat', 'tu', 'den', 'buoc', 'luong', 'trung-tam'].includes(k) || i + 1 >= argv.length) {
      throw new Error(`khong hieu: ${argv[i]}`);
    }
    if (k === 'trung-tam') ra.trungTam = argv[++i];
    else ra[k] = Number(argv[++i]);
  }
  return ra;
}

async function main() {
  const a = doc(process.argv.slice(2));
  const thuMucTam = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
  if (a.hat !== undefined) {
    const r = await chayHat(a.hat, { soBuoc: a.buoc, thuMucTam, nhatDay: true, trungTam: a.trungTam });
    console.log(r.nhat.join('\n'));
    console.log(r.loi ? `hat ${a.hat}: ${r.loi}` : `hat ${a.hat}: dung (phien ban ${r.phienBan.join(', ')})`);
    process.exitCode = r.loi ? 1 : 0;
    return;
  }
  const tu = a.tu ?? 1;
  const den = a.den ?? tu + 999;
  const batDau = Date.now();
  let sai = 0;
  let xong = 0;
  const thongKe = {};
  const ketQua = (h, loi) => {
    xong++;
    if (loi) {
      sai++;
      console.log(`hat ${h}: ${loi}\n  lai: node may-chay/cong-cu/mo-phong.js --hat ${h}${a.buoc !== 40 ? ` --buoc ${a.buoc}` : ''}`
        + `${a.trungTam !== 'mo-hinh' ? ` --trung-tam ${a.trungTam}` : ''}`);
    }
    if (xong % 1000 === 0) console.log(`# ${xong} hat, ${sai} sai, ${Math.round((Date.now() - batDau) / 1000)} s`);
  };
  // Each thread takes every n-th seed; a seed's run does not depend on its thread.
  const ma = `
    const { parentPort, workerData: w } = require('node:worker_threads');
    const { chayHat } = require(${JSON.stringify(path.join(__dirname, '..', 'mo-phong', 'kich-ban.js'))});
    (async () => {
      for (let h = w.tu; h <= w.den; h += w.buocHat) {
        const r = await chayHat(h, { soBuoc: w.buoc, thuMucTam: w.tam, trungTam: w.trungTam });
        parentPort.postMessage([h, r.loi, r.thongKe]);
      }
    })();`;
  await Promise.all(Array.from({ length: a.luong }, (_, i) => new Promise((res, rej) => {
    const w = new Worker(ma, { eval: true,
      workerData: { tu: tu + i, den, buocHat: a.luong, buoc: a.buoc, tam: thuMucTam, trungTam: a.trungTam } });
    w.on('message', ([h, loi, tk]) => {
      for (const [k, n] of Object.entries(tk)) thongKe[k] = (thongKe[k] || 0) + n;
      ketQua(h, loi);
    });
    w.once('error', rej);
    w.once('exit', res);
  })));
  // What the seeds went through: kills after each named step, faults of each kind.
  const buoc = require('../src/dong-bo').BUOC;
  const chuaGiet = buoc.filter((b) => !thongKe[`giet sau buoc ${b}`]);
  console.log(`# ${Object.entries(thongKe).sort().map(([k, n]) => `${k}: ${n}`).join(', ')}`);
  console.log(`# buoc chua giet lan nao: ${chuaGiet.length ? chuaGiet.join(', ') : 'khong'}`);
  console.log(`# xong: ${xong} hat (${tu}..${den}), ${sai} sai, ${Math.round((Date.now() - batDau) / 1000)} s`);
  process.exitCode = sai ? 1 : 0;
}

main().catch((e) => {
  console.error(e.message);
  process.exitCode = 2;
});

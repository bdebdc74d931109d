'use strict';
// Mounting kv-dia-quen (dia_quen.cpp) from a test: gan() mounts a backing
// directory and resolves once the mount serves; cat() is the power cut
// (unmounts, drops what was never flushed), go() a clean unmount. The
// binary comes from KV_DIA_QUEN (the build's); without it, or without FUSE,
// gan() throws: a test that needs a forgetting disk never runs without one.

const { spawn } = require('node:child_process');
const fs = require('node:fs');

function nhiPhan() {
  const p = process.env.KV_DIA_QUEN;
  if (!p || !fs.existsSync(p)) throw new Error(`KV_DIA_QUEN khong chi toi kv-dia-quen (${p})`);
  return p;
}

// Resolves with { diem, pid, cat(), go() } once diem serves the backing directory nen.
function gan(nen, diem, { hat = null } = {}) {
  fs.mkdirSync(nen, { recursive: true });
  fs.mkdirSync(diem, { recursive: true });
  const thamSo = [nen, diem];
  if (hat !== null) thamSo.push('-o', `hat=${hat}`);
  const con = spawn(nhiPhan(), thamSo, { stdio: ['ignore', 'pipe', 'pipe'] });
  let ra = '';
  let loi = '';
  let xong = null;
  const het = new Promise((res) => con.on('exit', (ma, tinHieu) => { xong = { ma, tinHieu }; res(xong); }));
  con.stderr.on('data', (b) => { loi += b; });
  return new Promise((res, rej) => {
    con.stdout.on('data', (b) => {
      ra += b;
      if (ra.includes('san-sang\n') && !con.daSan) {
        con.daSan = true;
        const doi = async (tinHieu, cho) => {
          if (!xong) con.kill(tinHieu);
          const k = await het;
          if (k.ma !== 0) throw new Error(`kv-dia-quen ended ${k.ma} ${k.tinHieu}: ${loi}`);
          if (cho && !ra.includes(cho)) throw new Error(`kv-dia-quen: no ${cho}: ${loi}`);
        };
        res({ diem, nen, pid: con.pid, cat: () => doi('SIGUSR1', 'da-cat\n'), go: () => doi('SIGTERM', null),
          get loi() { return loi; } });
      }
    });
    het.then((k) => { if (!con.daSan) rej(new Error(`kv-dia-quen did not mount (${k.ma} ${k.tinHieu}): ${loi}`)); });
    con.on('error', rej);
  });
}

// fsync of a file or a directory, by path.
function ben(p) {
  const fd = fs.openSync(p, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { gan, ben };

'use strict';
// What the runner's benchmarks share. chuanBi(src, tienTo): the runner's
// modules they use, the browser (or exit 2 when there is none), a fresh
// temporary directory and whether we run as root. moTay(...): Chromium
// started by hand, the reference the runner's benchmarks measure
// against: the runner's own arguments for the profile, except that DevTools
// is a port of the browser's own (--remote-debugging-port=0) instead of the
// runner's pipe. Resolves once the browser has written DevToolsActivePort
// (polled every 2 ms), with its address and the time that took.
//
//   const tay = await moTay({ trinhDuyet, thamSoTrinhDuyet, thuMuc, tuyChon, laRoot });
//   tay.devtools  // ws://127.0.0.1:<port>/devtools/browser/<id>
//   tay.ms        // from spawn to DevToolsActivePort
//   tay.luc       // the spawn, on the bayGio() clock (ms of process.hrtime)
//   await tay.dong()

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const bayGio = () => Number(process.hrtime.bigint()) / 1e6;
const trungVi = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const ngu = (ms) => new Promise((r) => setTimeout(r, ms));

function chuanBi(src, tienTo) {
  const { timTrinhDuyet, thamSoTrinhDuyet } = require(path.join(src, 'trinh-duyet.js'));
  const { PhienDevTools } = require(path.join(src, 'phien-devtools.js'));
  const trinhDuyet = timTrinhDuyet();
  if (!trinhDuyet) {
    console.error('no Chromium on PATH');
    process.exit(2);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), tienTo));
  return { trinhDuyet, thamSoTrinhDuyet, PhienDevTools, tmp, laRoot: process.getuid() === 0 };
}

function choDiaChi(tep) {
  return new Promise((res) => {
    const f = () => {
      try {
        const m = /^(\d+)\n(\/devtools\/\S+)/.exec(fs.readFileSync(tep, 'utf8'));
        if (m) return res(`ws://127.0.0.1:${m[1]}${m[2]}`);
      } catch {
        // not yet
      }
      return setTimeout(f, 2);
    };
    f();
  });
}

async function moTay({ trinhDuyet, thamSoTrinhDuyet, thuMuc, tuyChon = { an: true }, laRoot }) {
  fs.mkdirSync(thuMuc, { recursive: true });
  const thamSo = thamSoTrinhDuyet(thuMuc, tuyChon, { laRoot })
    .map((a) => (a === '--remote-debugging-pipe' ? '--remote-debugging-port=0' : a));
  const t0 = bayGio();
  const con = spawn(trinhDuyet, thamSo, { detached: true, stdio: 'ignore' });
  const het = new Promise((r) => con.once('exit', r));
  const devtools = await choDiaChi(path.join(thuMuc, 'DevToolsActivePort'));
  return {
    devtools,
    ms: bayGio() - t0,
    luc: t0,
    async dong() {
      try {
        process.kill(-con.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      await het;
    },
  };
}

module.exports = { chuanBi, moTay, bayGio, trungVi, ngu };

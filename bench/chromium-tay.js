'use strict';
// Chromium started by hand, the reference the runner's benchmarks measure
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
const path = require('node:path');

const bayGio = () => Number(process.hrtime.bigint()) / 1e6;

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

module.exports = { moTay };

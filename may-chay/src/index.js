'use strict';
// The runner: does this machine's work for the central server, which is to
// open, watch and close browser profiles on its word (docs/runner-protocol.md).
// Its settings come only from the environment the application gives it. The
// token is a credential: it goes into the Authorization header and nowhere
// else (no log, no file, no child's environment).

require('./dat-v8');
const path = require('node:path');
const { inspect } = require('node:util');
const { KetNoi, kiemTraGoc } = require('./giao-thuc');
const { QuanLyHoSo } = require('./ho-so');
const { DongBo } = require('./dong-bo');
const { Kho } = require('./kho');
const { timTrinhDuyet } = require('./trinh-duyet');
const { CuaCucBo } = require('./cua-cuc-bo');
const { version: phienBan } = require('../package.json');

const trungTam = (process.env.KV_TRUNG_TAM_URL || '').replace(/\/+$/, '');
const nut = process.env.KV_NUT || '';
const token = process.env.KV_TOKEN || '';
const home = process.env.KV_HOME || '.';
const theoCha = process.env.KV_THEO_CHA === '1';

const KIEM_CHA_MS = 250;
// The application waits 3 s after SIGTERM: browsers get most of it, a last
// report what is left, and the hard stop comes before the deadline.
const HAN_THOAT_MS = 2400;
const HAN_BAO_CUOI_MS = 300;

// The token goes only where it cannot be read on the way: refused before any
// call, and the runner ends (a setting to correct, not a server to wait for).
const loiGoc = kiemTraGoc(trungTam);
if (loiGoc) {
  console.error(`may-chay: ${loiGoc}`);
  process.exit(2);
}
const kho = trungTam ? new Kho({ goc: trungTam, nut, token }) : null;
const dongBo = kho ? new DongBo({ home: path.resolve(home), kho }) : null;
if (kho) kho.tinDung = dongBo.dung.signal;
const quanLy = new QuanLyHoSo({ goc: path.resolve(home, 'ho-so'), trinhDuyet: timTrinhDuyet(), dongBo,
  dichKiemTra: trungTam });
const ketNoi = new KetNoi({ goc: trungTam, nut, token, quanLy, thuMucNhatKy: path.resolve(home) });
// The local door (docs/local-api.md): only with a central to ask, and unless
// the application turned it off.
const cuaCucBo = trungTam && process.env.KV_CUA_CUC_BO !== '0'
  ? new CuaCucBo({ quanLy, home: path.resolve(home), phienBan,
    hoiTrungTam: (lam, hoSo, yeuCau) => ketNoi.hoiCucBo(lam, hoSo, yeuCau) })
  : null;

let dangKet = false;
async function ket(ma = 0) {
  if (dangKet) return;
  dangKet = true;
  const hen = setTimeout(() => {
    quanLy.gietHetNgay();
    process.exit(ma);
  }, HAN_THOAT_MS);
  hen.unref();
  if (cuaCucBo) cuaCucBo.dong();
  const vong = ketNoi.dungLai();
  // Uploads still running stop here; the journal has them for the next start.
  if (dongBo) dongBo.dungLai();
  await quanLy.dongHet();
  // The results of jobs that ended with the profiles (an open cut short)
  // are settled before they go out.
  await new Promise((r) => setImmediate(r));
  await Promise.all([ketNoi.baoLanCuoi(HAN_BAO_CUOI_MS), ketNoi.guiLanCuoi(HAN_BAO_CUOI_MS)]);
  await Promise.race([vong, new Promise((r) => setTimeout(r, 100))]);
  quanLy.gietHetNgay();
  process.exit(ma);
}

process.on('SIGTERM', () => ket(0));
process.on('SIGINT', () => ket(0));
process.on('SIGHUP', () => ket(0));
// Whatever ends this process, no browser of ours is left behind.
// What the server has not taken is journaled for the next start.
process.on('exit', () => {
  if (cuaCucBo) cuaCucBo.xoaTep();
  quanLy.gietHetNgay();
  ketNoi.luuNhatKyNgay();
});
// A stray rejection is a fault of ours in one piece of work, not a reason to
// drop every profile: it is logged and the runner carries on. A throw outside
// any promise leaves unknown state behind, so the runner ends, the orderly way.
process.on('unhandledRejection', (e) => {
  console.error(`may-chay: loi khong ai cho: ${inspect(e, { depth: 2 })}`);
});
process.on('uncaughtException', (e) => {
  console.error(`may-chay: loi ngoai y muon: ${inspect(e, { depth: 2 })}`);
  ket(1);
});

// The application does not signal us when it is killed; notice that the
// parent is gone (we were re-parented, or it no longer exists) and end.
function chaConSong(cha) {
  if (process.ppid !== cha) return false;
  try {
    process.kill(cha, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

if (theoCha) {
  const cha = process.ppid;
  if (cha === 1) ket(0); // orphaned before we even started
  setInterval(() => {
    if (!chaConSong(cha)) ket(0);
  }, KIEM_CHA_MS).unref();
}

if (!dangKet) {
  ketNoi.batDau();
  quanLy.tiepTucDongBo();
  if (cuaCucBo) {
    cuaCucBo.mo().catch((e) => console.error(`may-chay: khong mo duoc cua cuc bo: ${e.message}`));
  }
}

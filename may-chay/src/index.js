'use strict';
// The runner: tells the central server every few seconds that this node is
// alive. Its settings come only from the environment the application gives it.
// The token is a credential: it goes into the Authorization header and nowhere
// else (no log, no message).

const trungTam = (process.env.KV_TRUNG_TAM_URL || '').replace(/\/+$/, '');
const nut = process.env.KV_NUT || '';
const token = process.env.KV_TOKEN || '';
const theoCha = process.env.KV_THEO_CHA === '1';

const CHU_KY_MS = 3000;
const HAN_GOI_MS = 2500;
const KIEM_CHA_MS = 500;

function ket() {
  process.exit(0);
}

process.on('SIGTERM', ket);
process.on('SIGINT', ket);

async function bao() {
  try {
    const tl = await fetch(`${trungTam}/api/may-chay/bao`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ nut, pid: process.pid }),
      signal: AbortSignal.timeout(HAN_GOI_MS),
    });
    await tl.arrayBuffer();
  } catch {
    // Server unreachable or slow: the next round tries again.
  }
  setTimeout(bao, CHU_KY_MS);
}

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
  if (cha === 1) ket(); // orphaned before we even started
  setInterval(() => {
    if (!chaConSong(cha)) ket();
  }, KIEM_CHA_MS);
}

bao();

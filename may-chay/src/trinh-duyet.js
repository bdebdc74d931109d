'use strict';
// One Chromium-family browser per profile: where to find it, its command line,
// its DevTools endpoint, and how to end it.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

const TEN_LINUX = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];
const APP_MACOS = [
  'Google Chrome.app/Contents/MacOS/Google Chrome',
  'Chromium.app/Contents/MacOS/Chromium',
];

function laTepChay(p) {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// The browser executable, or null. Linux: the first of TEN_LINUX on PATH;
// macOS: an installed Chrome or Chromium application.
function timTrinhDuyet({ nenTang = process.platform, env = process.env, coTep = laTepChay } = {}) {
  if (nenTang === 'darwin') {
    const goc = ['/Applications'];
    if (env.HOME) goc.push(path.join(env.HOME, 'Applications'));
    for (const g of goc) {
      for (const a of APP_MACOS) {
        const p = path.join(g, a);
        if (coTep(p)) return p;
      }
    }
    return null;
  }
  for (const ten of TEN_LINUX) {
    for (const d of (env.PATH || '').split(path.delimiter)) {
      if (!d) continue;
      const p = path.join(d, ten);
      if (coTep(p)) return p;
    }
  }
  return null;
}

// The browser's argument vector for one profile. Options are already checked
// (viec.js); the start address comes last and is always http(s)://, so it can
// never read as a switch. With `congChuyenTiep` the browser's proxy is the
// profile's forwarder (chuyen-tiep.js): no credential is ever on this line.
// With `batDauTrang` it starts on about:blank and is sent to its address
// through DevTools once the profile's settings are in place.
function thamSoTrinhDuyet(thuMuc, tuyChon = {}, { laRoot = false, nenTang = process.platform, congChuyenTiep = 0,
  batDauTrang = false } = {}) {
  const a = [
    `--user-data-dir=${thuMuc}`,
    // DevTools over fds 3 and 4 only: the browser opens no port at all; the
    // runner's gateway (cong-devtools.js) is the only way in.
    '--remote-debugging-pipe',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // No keyring prompt can block an unattended open: cookies stay readable by
  // the same profile on the next open.
  if (nenTang === 'linux') a.push('--password-store=basic');
  if (nenTang === 'darwin') a.push('--use-mock-keychain');
  // Chromium refuses to start its sandbox as root.
  if (laRoot) a.push('--no-sandbox');
  const p = tuyChon.proxy;
  if (p) {
    const may = p.may.includes(':') ? `[${p.may}]` : p.may;
    a.push(congChuyenTiep ? `--proxy-server=http://127.0.0.1:${congChuyenTiep}` : `--proxy-server=${p.loai}://${may}:${p.cong}`);
    // Loopback too goes through the proxy: a page must not reach this
    // machine's own services past it.
    a.push('--proxy-bypass-list=<-loopback>');
  }
  if (tuyChon.ngon_ngu) a.push(`--lang=${tuyChon.ngon_ngu}`, `--accept-lang=${tuyChon.ngon_ngu}`);
  if (tuyChon.kich_thuoc) a.push(`--window-size=${tuyChon.kich_thuoc.rong},${tuyChon.kich_thuoc.cao}`);
  if (tuyChon.user_agent) a.push(`--user-agent=${tuyChon.user_agent}`);
  if (tuyChon.an) a.push('--headless');
  a.push((!batDauTrang && tuyChon.dia_chi) || 'about:blank');
  return a;
}

// The browser is started through /bin/sh so that something of ours outlives
// the runner by no more than a moment, whichever way the runner ends (the
// OOM killer's SIGKILL included) and on macOS too, where no parent-death
// signal exists. The shell forks a watcher and then becomes the browser
// (exec: same pid, the runner stays its parent and reaps it, and the
// DevTools pipe on fds 3 and 4 goes straight to it). The watcher, in the
// browser's process group, holds only the read end of the runner's stdin
// pipe: the kernel closes the other end when the runner ends, however it
// ends. At that end of file the watcher sends SIGTERM to the group (the
// browser shuts down and saves its state), and SIGKILL 2 s later. A line "k"
// from the runner (sent after it reaped the browser) means: kill the group's
// leftovers now. The watcher ignores SIGTERM, so a close's SIGTERM to the
// group reaches the browser and not it.
const KHOI_CHAY = 'exec 5<&0 </dev/null; '
  + "{ exec 0<&5 3<&- 4>&- 5<&-; trap '' TERM INT HUP; "
  + 'while read -r l; do [ "$l" = k ] && kill -KILL 0; done; '
  + 'kill -TERM 0; sleep 2; kill -KILL 0; } & '
  + 'exec "$@" 5<&-';

// Per-profile preferences the browser reads at start: with a proxy, WebRTC
// sends no UDP except through it (Chromium cannot send UDP through an HTTP or
// SOCKS proxy, so that means none); the pages' languages follow ngon_ngu even
// in a profile that once had another. Written while the browser is not running.
function ghiTuyChonHoSo(thuMuc, tuyChon = {}) {
  const thuMucMacDinh = path.join(thuMuc, 'Default');
  const tep = path.join(thuMucMacDinh, 'Preferences');
  let pref = {};
  try {
    const d = JSON.parse(fs.readFileSync(tep, 'utf8'));
    if (d && typeof d === 'object' && !Array.isArray(d)) pref = d;
  } catch {
    // absent or unreadable: the browser would start afresh too
  }
  let doi = false;
  const dat = (nhanh, khoa, giaTri) => {
    if (!pref[nhanh] || typeof pref[nhanh] !== 'object' || Array.isArray(pref[nhanh])) pref[nhanh] = {};
    if (pref[nhanh][khoa] !== giaTri) {
      pref[nhanh][khoa] = giaTri;
      doi = true;
    }
  };
  if (tuyChon.proxy) {
    dat('webrtc', 'ip_handling_policy', 'disable_non_proxied_udp');
  } else if (pref.webrtc && typeof pref.webrtc === 'object' && 'ip_handling_policy' in pref.webrtc) {
    delete pref.webrtc.ip_handling_policy;
    doi = true;
  }
  // The same list as --accept-lang, so headless and windowed agree.
  if (tuyChon.ngon_ngu) dat('intl', 'accept_languages', tuyChon.ngon_ngu);
  // Nothing to change: the file (and a synced profile's copy of it) stays as it is.
  if (!doi) return;
  fs.mkdirSync(thuMucMacDinh, { recursive: true, mode: 0o700 });
  const tam = `${tep}.kv-tam`;
  fs.writeFileSync(tam, JSON.stringify(pref), { mode: 0o600 });
  fs.renameSync(tam, tep);
}

// Resolves with the child once it runs. A start that fails (out of
// descriptors or memory, no such file) rejects: the child then has no stdio
// and no pid, and its 'error' must have a listener or it ends the process.
function batDauCon(lenh, thamSo, tuyChon) {
  let con;
  try {
    con = spawn(lenh, thamSo, tuyChon);
  } catch (e) {
    return Promise.reject(e);
  }
  return new Promise((resolve, reject) => {
    const khiLoi = (e) => reject(e);
    con.once('error', khiLoi);
    con.once('spawn', () => {
      con.off('error', khiLoi);
      resolve(con);
    });
  });
}

// Starts the browser for one profile in its own process group. The child's
// stdio[3] and stdio[4] are its DevTools pipe (cdp.js); stdin feeds its
// watcher and must stay open while the browser may live.
function chayTrinhDuyet(trinhDuyet, thamSo, env) {
  return batDauCon('/bin/sh', ['-c', KHOI_CHAY, 'kv-trinh-duyet', trinhDuyet, ...thamSo], {
    detached: true,
    stdio: ['pipe', 'ignore', 'ignore', 'pipe', 'pipe'],
    env,
  });
}

// Chromium's profile lock is a symlink "SingletonLock" -> "<host>-<pid>".
// Only the pid counts: a host name changes (macOS renames hosts) and would
// leave a crashed profile locked for good.
function chuKhoa(thuMuc) {
  let dich;
  try {
    dich = fs.readlinkSync(path.join(thuMuc, 'SingletonLock'));
  } catch {
    return null;
  }
  const m = /-(\d+)$/.exec(dich);
  return { pid: m ? Number(m[1]) : 0 };
}

const CO_THU_MUC = '--user-data-dir=';

// Whether a command line runs the profile in thuMuc. With the arguments
// apart (Linux /proc, NUL-separated), the browser's own: the last
// --user-data-dir= argument (the one it uses), compared whole, so a user
// agent that contains " --user-data-dir=..." does not count. A process that
// rewrote its command line as one string leaves only a whole-word search;
// that can only err towards keeping a lock.
function lenhDungHoSo(cacThamSo, thuMuc) {
  const can = `${CO_THU_MUC}${thuMuc}`;
  if (cacThamSo.length > 1) {
    const cuoi = cacThamSo.filter((a) => a.startsWith(CO_THU_MUC)).pop();
    return cuoi === can;
  }
  return ` ${cacThamSo.join(' ')} `.includes(` ${can} `);
}

function lenhCua(pid, nenTang) {
  if (nenTang === 'linux') {
    try {
      const tho = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      return tho.replace(/\0+$/, '').split('\0');
    } catch {
      return null;
    }
  }
  try {
    // macOS shows a process's arguments joined only.
    return [execFileSync('ps', ['-ww', '-o', 'command=', '-p', String(pid)], { encoding: 'utf8' }).trim()];
  } catch {
    return null;
  }
}

function tienTrinhDungHoSo(pid, thuMuc, nenTang = process.platform) {
  if (!pid) return false;
  try {
    process.kill(pid, 0);
  } catch (e) {
    if (e.code !== 'EPERM') return false;
  }
  const lenh = lenhCua(pid, nenTang);
  return !!lenh && lenhDungHoSo(lenh, thuMuc);
}

// Clears a lock left by a crash. Returns null when the profile is free, or the
// pid of the live owner (the lock is then left alone).
function goKhoaCu(thuMuc) {
  const chu = chuKhoa(thuMuc);
  if (!chu) return null;
  if (tienTrinhDungHoSo(chu.pid, thuMuc)) return chu.pid;
  for (const t of ['SingletonLock', 'SingletonSocket', 'SingletonCookie']) {
    try {
      fs.unlinkSync(path.join(thuMuc, t));
    } catch {
      // absent
    }
  }
  return null;
}

module.exports = {
  timTrinhDuyet, thamSoTrinhDuyet, ghiTuyChonHoSo, chayTrinhDuyet, batDauCon, goKhoaCu, chuKhoa, lenhDungHoSo,
};

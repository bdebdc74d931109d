'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const td = require('../src/trinh-duyet');
const { moiTruongTrinhDuyet } = require('../src/ho-so');

const CHUNG = ['--user-data-dir=/h/ho-so/a', '--remote-debugging-pipe', '--no-first-run', '--no-default-browser-check',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

test('browser arguments: profile directory, DevTools port, options, start address last', () => {
  const bang = [
    ['bare, Linux, user', {}, { laRoot: false, nenTang: 'linux' }, [...CHUNG, '--password-store=basic', 'about:blank']],
    ['root needs no sandbox', {}, { laRoot: true, nenTang: 'linux' },
      [...CHUNG, '--password-store=basic', '--no-sandbox', 'about:blank']],
    ['macOS keychain', {}, { laRoot: false, nenTang: 'darwin' }, [...CHUNG, '--use-mock-keychain', 'about:blank']],
    ['every option, the proxy through the forwarder, started blank', { dia_chi: 'https://a.example/',
      proxy: { loai: 'socks5', may: 'p', cong: 1080, ten: 'u', matKhau: 'bi-mat' }, ngon_ngu: 'vi-VN',
      kich_thuoc: { rong: 1280, cao: 800 }, user_agent: 'UA 1', an: true },
    { laRoot: false, nenTang: 'linux', congChuyenTiep: 4321, batDauTrang: true },
    [...CHUNG, '--password-store=basic', '--proxy-server=http://127.0.0.1:4321', '--proxy-bypass-list=<-loopback>',
      '--lang=vi-VN', '--accept-lang=vi-VN', '--window-size=1280,800', '--user-agent=UA 1', '--headless', 'about:blank']],
    ['socks4 straight to the browser', { dia_chi: 'https://a.example/', proxy: { loai: 'socks4', may: '::1', cong: 1080 } },
      { laRoot: false, nenTang: 'linux' },
      [...CHUNG, '--password-store=basic', '--proxy-server=socks4://[::1]:1080', '--proxy-bypass-list=<-loopback>',
        'https://a.example/']],
  ];
  for (const [ten, tuyChon, moi, mong] of bang) {
    assert.deepEqual(td.thamSoTrinhDuyet('/h/ho-so/a', tuyChon, moi), mong, ten);
  }
});

test('profile preferences: WebRTC held to the proxy while there is one, languages follow the job', (t) => {
  const goc = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-pref-'));
  t.after(() => fs.rmSync(goc, { recursive: true, force: true }));
  const tep = path.join(goc, 'Default', 'Preferences');
  const doc = () => JSON.parse(fs.readFileSync(tep, 'utf8'));
  td.ghiTuyChonHoSo(goc, { proxy: { loai: 'socks5', may: 'p', cong: 1, ten: 'u', matKhau: 'bi-mat' }, ngon_ngu: 'de' });
  assert.deepEqual(doc(), { webrtc: { ip_handling_policy: 'disable_non_proxied_udp' }, intl: { accept_languages: 'de' } });
  assert.ok(!fs.readFileSync(tep, 'utf8').includes('bi-mat'), 'no credential in the profile');
  // The browser's own settings stay; the policy goes with the proxy.
  fs.writeFileSync(tep, JSON.stringify({ ...doc(), profile: { name: 'A' }, webrtc: { ...doc().webrtc, khac: 1 } }));
  td.ghiTuyChonHoSo(goc, {});
  assert.deepEqual(doc(), { webrtc: { khac: 1 }, intl: { accept_languages: 'de' }, profile: { name: 'A' } });
  fs.writeFileSync(tep, 'hong');
  td.ghiTuyChonHoSo(goc, {});
  assert.equal(fs.readFileSync(tep, 'utf8'), 'hong', 'nothing to change, nothing written');
  td.ghiTuyChonHoSo(goc, { proxy: { loai: 'http', may: 'p', cong: 1 } });
  assert.deepEqual(doc(), { webrtc: { ip_handling_policy: 'disable_non_proxied_udp' } });
  const moi = path.join(goc, 'moi');
  td.ghiTuyChonHoSo(moi, {});
  assert.ok(!fs.existsSync(path.join(moi, 'Default')), 'a fresh profile without options is left to the browser');
});

test('browser lookup: Linux on PATH in order of preference, macOS application bundles', () => {
  const co = (tep) => (p) => tep.includes(p);
  const bang = [
    ['chromium first', 'linux', { PATH: '/a:/b' }, ['/b/chromium', '/a/google-chrome'], '/b/chromium'],
    ['then Chrome', 'linux', { PATH: '/a:/b' }, ['/b/google-chrome'], '/b/google-chrome'],
    ['none', 'linux', { PATH: '/a' }, [], null],
    ['empty PATH entries skipped', 'linux', { PATH: ':/a:' }, ['/a/chromium', 'chromium'], '/a/chromium'],
    ['Chrome app', 'darwin', { HOME: '/Users/u' }, ['/Applications/Google Chrome.app/Contents/MacOS/Google Chrome'],
      '/Applications/Google Chrome.app/Contents/MacOS/Google Chrome'],
    ['user Chromium app', 'darwin', { HOME: '/Users/u' }, ['/Users/u/Applications/Chromium.app/Contents/MacOS/Chromium'],
      '/Users/u/Applications/Chromium.app/Contents/MacOS/Chromium'],
  ];
  for (const [ten, nenTang, env, tep, mong] of bang) {
    assert.equal(td.timTrinhDuyet({ nenTang, env, coTep: co(tep) }), mong, ten);
  }
});

test('browser environment: the runner settings, the token above all, are not passed on', () => {
  assert.deepEqual(moiTruongTrinhDuyet({ PATH: '/bin', KV_TOKEN: 't', KV_NUT: 'n', HOME: '/h', XKV_A: '1' }),
    { PATH: '/bin', HOME: '/h', XKV_A: '1' });
});

test('profile lock: decided by its owner process alone, the exact --user-data-dir argument', async (t) => {
  const goc = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-khoa-'));
  t.after(() => fs.rmSync(goc, { recursive: true, force: true }));
  const may = os.hostname();
  const d = (ten) => path.join(goc, ten);
  // Live processes whose command lines name profiles, as a browser's does.
  const song = async (thamSo, moi = {}) => {
    const p = spawn(process.execPath, ['-e', moi.tieuDe ? `process.title = ${JSON.stringify(moi.tieuDe)};setTimeout(() => {}, 60000)`
      : 'setTimeout(() => {}, 60000)', '--', ...thamSo], { stdio: 'ignore' });
    t.after(() => p.kill('SIGKILL'));
    await new Promise((r) => p.once('spawn', r));
    return p;
  };
  const chu = await song([`--user-data-dir=${d('song')}`]);
  const xa = await song([`--user-data-dir=${d('xa')}`]);
  // A user agent that carries another profile's switch inside one argument.
  const ua = await song([`--user-data-dir=${d('that')}`, `--user-agent=UA --user-data-dir=${d('gia')} x`]);
  // A process that rewrote its command line as one string (the padding leaves
  // room for the title): only a whole-word match is left, kept on the safe side.
  const doiTen = await song(['x'.repeat(400)], { tieuDe: `chromium --a --user-data-dir=${d('doi-ten')} about:blank` });
  for (let i = 0; i < 500 && !fs.readFileSync(`/proc/${doiTen.pid}/cmdline`, 'utf8').startsWith('chromium'); i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  // A finished process: its pid names no one (or someone else) now.
  const xong = spawn(process.execPath, ['-e', '0'], { stdio: 'ignore' });
  await new Promise((r) => xong.once('exit', r));

  const bang = [
    ['dead owner', 'chet', `${may}-${xong.pid}`, null],
    ['live owner', 'song', `${may}-${chu.pid}`, chu.pid],
    ['live owner under another host name', 'xa', `may-cu-${xa.pid}`, xa.pid],
    ['dead owner under another host name (the host was renamed)', 'doi-may', `may-cu-${xong.pid}`, null],
    ['live owner, rewritten command line', 'doi-ten', `${may}-${doiTen.pid}`, doiTen.pid],
    ['the switch only inside a user agent', 'gia', `${may}-${ua.pid}`, null],
    ['the real switch of that process', 'that', `${may}-${ua.pid}`, ua.pid],
    ['pid reused by another program', 'khac', `${may}-${chu.pid}`, null],
    ['a longer directory is another profile', 'song-2', `${may}-${chu.pid}`, null],
    ['no pid in the lock', 'la', 'khong-co-pid', null],
  ];
  for (const [ten, tenThuMuc, dich, mong] of bang) {
    const p = d(tenThuMuc);
    fs.mkdirSync(p, { recursive: true });
    fs.symlinkSync(dich, path.join(p, 'SingletonLock'));
    fs.symlinkSync('/tmp/khong-co', path.join(p, 'SingletonSocket'));
    assert.equal(td.goKhoaCu(p), mong, ten);
    assert.equal(!!td.chuKhoa(p), mong !== null, ten);
  }
  assert.equal(td.goKhoaCu(d('khong-khoa')), null, 'no lock at all');
});

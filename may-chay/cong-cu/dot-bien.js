#!/usr/bin/env node
'use strict';
// Mutation run of the sync's proofs: small faults of the kind that lose data
// in sync engines, applied one at a time to a copy of the sources, each run
// against the seeded simulation, the runner's sync unit tests and (for the
// stand-in server) its store tests. Every mutant must be caught by some
// proof, or be listed as equivalent with the reason.
//   node cong-cu/dot-bien.js                 every mutant
//   node cong-cu/dot-bien.js --chi M03,M07   only these
//   --hat N: seeds of the simulation (2000). --luong N: its threads (3).
// The unit tests need the runner's modules: NODE_PATH as the build sets it
// (build-test/may-chay-npm-thu/node_modules).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const GOC = path.resolve(__dirname, '..', '..');

// [id, kind, what the fault does, file, text, replacement]
const DOT_BIEN = [
  ['M01', 'power cut: committed files unflushed', 'a close commits without flushing the snapshot\'s files',
    'may-chay/src/dong-bo/tai-len.js', 'xa = xaHoSo(thuMuc, ketQua.manifest, (d) => boNhoDo[d] && boNhoDo[d].xa === true);',
    'xa = Promise.resolve();'],
  ['M02', 'power cut: names unflushed', 'the snapshot\'s files flushed, not their directories',
    'may-chay/src/dong-bo/chung.js', 'for (const d of thuMucCon) dongBoThuMuc(path.join(thuMuc, d));', 'void thuMucCon;'],
  ['M03', 'lease: checked before its renewal', 'the open judges the lease before the renewal it triggers, never after',
    'may-chay/src/dong-bo/index.js', '      if (hetHan(t)) {\n        throw', '      if (false) {\n        throw'],
  ['M04', 'lease: wall clock', 'lease ages on the wall clock',
    'may-chay/src/dong-bo/thue.js', 'return this.dongHo.donDieu() - t.xacNhan;', 'return this.dongHo.bayGio() - t.xacNhan;'],
  ['M05', 'short write: journal', 'the journal\'s write count ignored',
    'may-chay/src/nhat-ky.js', 'ghiHetSync(fd, JSON.stringify(this.muc));', 'fs.writeSync(fd, JSON.stringify(this.muc).slice(0, 2048));'],
  ['M06', 'fsync error retried into success', 'a failed chunk flush is tried again by the next flush',
    'tools/trung_tam/kho_khuc.py', '                        continue\n                dich = self.duong(ho_so, ten)', '                        raise\n                dich = self.duong(ho_so, ten)'],
  ['M07', 'short write: staged file', 'a staged chunk write\'s count ignored',
    'may-chay/src/dong-bo/tai-ve.js', 'await ghiHet(fd, ban, tu);', 'await fd.write(ban, 0, ban.length, tu);'],
  ['M08', 'power cut: journal unflushed', 'the journal\'s temporary file renamed unflushed',
    'may-chay/src/nhat-ky.js', '        fs.fsyncSync(fd);\n      } finally {', '      } finally {'],
  ['M09', 'power cut: rename unflushed', 'the journal\'s rename not flushed with its directory',
    'may-chay/src/nhat-ky.js', '      fs.fsyncSync(fdThuMuc);', '      void fdThuMuc;'],
  ['M10', 'power cut: rename unflushed', 'a swap\'s renames not flushed with their directories',
    'may-chay/src/dong-bo/chung.js', '  fs.renameSync(tu, den);\n  dongBoThuMuc(path.dirname(den));', '  fs.renameSync(tu, den);\n  void dongBoThuMuc;\n  return;'],
  ['M11', 'power cut: staged file unflushed', 'a staged file renamed into place unflushed',
    'may-chay/src/dong-bo/tai-ve.js', '          await dongBoTep(fd);', '          void dongBoTep;'],
  ['M12', 'power cut: new directory unflushed', 'a new directory\'s parent not flushed',
    'may-chay/src/ghi-du.js', '  if (dau === undefined) return;', '  return;'],
  ['M13', 'power cut: kept copy unflushed', 'a local copy kept aside at a swap is not flushed first',
    'may-chay/src/dong-bo/tai-ve.js', 'if (giuLai) await xaHoSo(thuMuc, c.manifest);', 'void xaHoSo;'],
  ['M14', 'power cut: staged copy\'s name unflushed', 'the staged copy\'s own name not flushed before the swap\'s intent',
    'may-chay/src/dong-bo/tai-ve.js', 'new Set([path.dirname(tam), tam, moi,', 'new Set([moi,'],
  ['M15', 'lease: renewal with another id', 'a lease taken afresh at another version is started on',
    'may-chay/src/dong-bo/index.js', 'if (t.ma !== maCu && Number(t.phienBanTrungTam) !== phienBan) {', 'if (false) {'],
  ['M16', 'lease: renewal with another id', 'a renewal answered with another id is adopted while the browser runs',
    'may-chay/src/dong-bo/thue.js', "if (String(r.ma) !== t.ma) mat('trung tam cap ma thue moi: thue cu da mat');", 'if (String(r.ma) !== t.ma) t.ma = String(r.ma);'],
  ['M17', 'lease: margin', 'the browser starts on a lease confirmed within its whole TTL',
    'may-chay/src/dong-bo/index.js', 'this.tuoiThue(x) > (x.ttl * 1000) / 3;', 'this.tuoiThue(x) > x.ttl * 1000;'],
  ['M18', 'rare path: opened without sync', 'a local copy unlike the one last synced is replaced, not kept',
    'may-chay/src/dong-bo/tai-ve.js', 'giuLai = c.manifest.tep.length > 0 && dauManifest(c.manifest) !== (this.nhatKy.lay(id) || {}).dau;', 'giuLai = false;'],
  ['M19', 'restart keeping inodes: stat cache', 'the stat cache trusts a file by its inode and size alone',
    'may-chay/src/chup.js', 'return `${st.size}:${st.mtimeNs}:${st.ctimeNs}:${st.ino}`;', 'return `${st.size}:${st.ino}`;'],
  ['M20', 'journal lost', 'the journal written in place, no temporary file',
    'may-chay/src/nhat-ky.js', 'const tam = `${this.tep}.${process.pid}.tam`;', 'const tam = this.tep;'],
  ['M21', 'stand-in: chunk named before its flush', 'the store names a chunk and then flushes it',
    'tools/trung_tam/kho_khuc.py', "    def ben(self, ho_so, khuc):\n        \"\"\"Returns once every named chunk that is stored is durable too.\"\"\"\n        chon = {(ho_so, k) for k in khuc}\n        with self._khoa_cho:\n            if chon.isdisjoint(self._cho):\n                return\n        self._xa(chon)",
    "    def ben(self, ho_so, khuc):\n        \"\"\"Returns once every named chunk that is stored is durable too.\"\"\"\n        return"],
  ['M22', 'downloaded chunk unchecked', 'a downloaded chunk written without its check (as a decompression unchecked would)',
    'may-chay/src/dong-bo/tai-ve.js', 'const ban = moKhuc(khoa, ten, goi, dai);', 'const ban = (() => { try { return moKhuc(khoa, ten, goi, dai); } catch { return Buffer.alloc(dai); } })();'],
  ['M23', 'restore: wrong content', 'a restore commits the latest version\'s content again',
    'may-chay/src/dong-bo/khoi-phuc-ban.js', 'cu = await this.kho.banSo(id, phienBan);', 'cu = await this.kho.banSo(id, phienBan); cu = { ...(await this.kho.ban(id)), phien_ban: phienBan };'],
  ['M24', 'never backwards', 'an open follows a server behind the journal',
    'may-chay/src/dong-bo/index.js', 'if (phienBan < coSan) {', 'if (false) {'],
  ['M25', 'lost commit answer', 'a retried commit refused as stale is taken as a conflict even when the server has ours',
    'may-chay/src/dong-bo/tai-len.js', 'if (!manifestHopLe(mTT) || dauManifest(mTT) !== dau) {', 'if (true) {'],
  ['M26', 'repair: half-done swap', 'a swap cut short after its intent is dropped, not finished',
    'may-chay/src/dong-bo/sua-chua.js', '    if (rec && rec.doi_cho) {', '    if (rec && rec.doi_cho && false) {'],
  ['M27', 'pending upload forgotten', 'an open clears the pending upload before the browser starts',
    'may-chay/src/dong-bo/index.js', "this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), cho_tai_len: true });", "this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), cho_tai_len: false });"],
  ['M28', 'a close that commits nothing', 'every snapshot taken as unchanged from the last one committed',
    'may-chay/src/dong-bo/tai-len.js', '    if (rec.dau === dau) {', '    if (true) {'],
  ['M29', 'helper writes after the close', 'the close is answered when the browser is reaped, before its group has gone',
    'may-chay/src/ho-so.js', '    await r.choNhom;\n', '\n'],
  ['M30', 'pack: member lost', 'a pack stored without its last member (the manifest still lists it)',
    'may-chay/src/dong-bo/goi.js', '  return buf.subarray(0, tu);', '  return buf.subarray(0, thanh.length > 1 ? tu - thanh[thanh.length - 1].dai : tu);'],
  ['M31', 'pack: members unchecked', 'a downloaded pack cut into members by the lengths alone, their names unchecked',
    'may-chay/src/dong-bo/goi.js', "    if (tenKhuc(khoa, b) !== t) throw new LoiGoi(`goi ${ten.slice(0, 12)}: thanh vien", "    if (false) throw new LoiGoi(`goi ${ten.slice(0, 12)}: thanh vien"],
  ['M32', 'decompression unbounded', 'a compressed object opened with no bound on what it holds',
    'may-chay/src/ma-hoa.js', 'return zlib.brotliDecompressSync(z, { maxOutputLength: toiDa, chunkSize: manh });', 'return zlib.brotliDecompressSync(z);'],
  ['M33', 'decompression unchecked', 'a compressed object that does not open is taken as empty',
    'may-chay/src/ma-hoa.js', "    throw new LoiMaHoa('khong giai nen duoc');", '    return Buffer.alloc(0);'],
  ['M34', 'in flight: bound ignored', 'the upload\'s transfers bounded by count alone, not by bytes in flight',
    'may-chay/src/dong-bo/tai-len.js', 'new HangGui(this.kho.dongThoi, this.kho.byteBay);', 'new HangGui(this.kho.dongThoi);'],
  ['M35', 'in flight: bound ignored', 'the download\'s transfers bounded by count alone, not by bytes in flight',
    'may-chay/src/dong-bo/tai-ve.js', 'new HangGui(this.kho.dongThoiVe, this.kho.byteBay);', 'new HangGui(this.kho.dongThoiVe);'],
  ['M36', 'lease given back before the commit', 'a close gives the lease back and then sends its commit',
    'may-chay/src/dong-bo/tai-len.js', '      kq = await this.kho.chot(id, ma, goc,', '      if (tra) await this.kho.tra(id, ma);\n      kq = await this.kho.chot(id, ma, goc,'],
  ['M37', 'lease given back before the commit is durable', 'the stand-in drops the lease of a commit that gives it back before the commit is checked and written',
    'tools/trung_tam/dong_bo.py', '            self.khuc.ben(ho_so, khuc)\n            co = self.khuc.cac_khuc(ho_so)',
    '            if tra:\n                self.db.execute("DELETE FROM thue WHERE ho_so = ? AND nut = ? AND ma = ?", (ho_so, nut, ma))\n                self.db.commit()\n            self.khuc.ben(ho_so, khuc)\n            co = self.khuc.cac_khuc(ho_so)'],
  ['M38', 'power cut: a changed file taken as flushed', 'a file flushed by an earlier commit is not flushed again even once it has changed',
    'may-chay/src/chup.js', 'boNho[d] = giu && cu[d].xa === true ?', 'boNho[d] = cu && cu[d] && cu[d].xa === true ?'],
  ['M39', 'a carried commit that stores nothing', 'the stand-in commits a commit that carries its chunks without storing them',
    'tools/trung_tam/dong_bo.py', '                kho.ghi_kem(ho_so, nut, ma, kem)\n', ''],
];

function doc(argv) {
  const ra = { hat: 2000, luong: 3, chi: null };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--/, '');
    if (!['hat', 'luong', 'chi'].includes(k) || i + 1 >= argv.length) throw new Error(`khong hieu: ${argv[i]}`);
    ra[k] = k === 'chi' ? new Set(argv[i + 1].split(',')) : Number(argv[i + 1]);
  }
  return ra;
}

// A copy of what the proofs need, as the repository lays it out.
function saoChep(dich) {
  for (const d of ['may-chay/src', 'may-chay/mo-phong', 'may-chay/cong-cu', 'may-chay/test', 'tools']) {
    fs.cpSync(path.join(GOC, d), path.join(dich, d), { recursive: true });
  }
  fs.copyFileSync(path.join(GOC, 'may-chay/package.json'), path.join(dich, 'may-chay/package.json'));
  fs.mkdirSync(path.join(dich, 'tests/e2e'), { recursive: true });
  for (const t of fs.readdirSync(path.join(GOC, 'tests/e2e')).filter((x) => x.endsWith('.py'))) {
    fs.copyFileSync(path.join(GOC, 'tests/e2e', t), path.join(dich, 'tests/e2e', t));
  }
}

// A proof that hangs past its time has caught the mutant too (it never ends).
function chay(lenh, args, cwd, env = {}, hanMs = 300000) {
  const p = spawnSync(lenh, args, { cwd, encoding: 'utf8', maxBuffer: 256 << 20, env: { ...process.env, ...env },
    timeout: hanMs, killSignal: 'SIGKILL' });
  const ra = `${p.stdout || ''}${p.stderr || ''}`;
  return p.error && p.error.code === 'ETIMEDOUT' ? `${ra}\n# TREO qua ${hanMs / 1000} s\n` : ra;
}

// The proofs, each: null (passed) or where it failed.
const CHUNG_MINH = [
  ['mo-phong', (d, a) => {
    const ra = chay(process.execPath, ['cong-cu/mo-phong.js', '--tu', '1', '--den', String(a.hat), '--luong', String(a.luong)],
      path.join(d, 'may-chay'));
    const sai = ra.split('\n').filter((l) => /^hat \d+: /.test(l))
      .map((l) => [Number(/^hat (\d+)/.exec(l)[1]), l]).sort((x, y) => x[0] - y[0]);
    if (!/# xong:/.test(ra)) return `khong chay xong: ${ra.split('\n').slice(-3).join(' | ')}`;
    return sai.length ? `${sai.length} hat sai, dau tien ${sai[0][1].slice(0, 200)}` : null;
  }],
  ['kiem-thu', (d) => {
    const ra = chay(process.execPath, ['--test', 'test/dong-bo.test.js', 'test/dong-bo-sua.test.js', 'test/dong-bo-goi.test.js',
      'test/khoi-phuc.test.js', 'test/ho-so.test.js'],
      path.join(d, 'may-chay'));
    const sai = [...ra.matchAll(/^\s*not ok \d+ - (.*)$/gm)].map((m) => m[1]).filter((t) => !t.endsWith('.test.js'));
    if (/^# TREO/m.test(ra)) return `treo (khong xong trong ${300} s)${sai.length ? `; ${sai.join('; ').slice(0, 300)}` : ''}`;
    if (!/^# pass \d+/m.test(ra)) return `khong chay duoc: ${ra.slice(0, 300)}`;
    return sai.length ? sai.join('; ').slice(0, 400) : null;
  }],
  ['kho-trung-tam', (d) => {
    const ra = chay('python3', ['-m', 'unittest', 'test_kho_dong_bo.XaKhuc', 'test_kho_dong_bo.KhoDongBo'],
      path.join(d, 'tests/e2e'), { KV_NGUON: d });
    const sai = [...ra.matchAll(/^(?:FAIL|ERROR): (\S+)/gm)].map((m) => m[1]);
    if (!/^Ran \d+ tests?/m.test(ra)) return `khong chay duoc: ${ra.slice(-300)}`;
    return sai.length ? sai.join('; ') : null;
  }],
];

function main() {
  const a = doc(process.argv.slice(2));
  // First the sources as they are: every proof must pass on them.
  const ds = [['M00', 'none', 'the sources unchanged', null, null, null],
    ...DOT_BIEN.filter(([id]) => !a.chi || a.chi.has(id))];
  const ketQua = [];
  for (const [id, loai, mo, tep, tu, den] of ds) {
    const d = fs.mkdtempSync(path.join(os.tmpdir(), `kv-dot-bien-${id}-`));
    try {
      saoChep(d);
      if (tep) {
        const p = path.join(d, tep);
        const chu = fs.readFileSync(p, 'utf8');
        const lan = chu.split(tu).length - 1;
        if (lan !== 1) throw new Error(`${id}: "${tu.slice(0, 60)}" gap ${lan} lan trong ${tep}`);
        fs.writeFileSync(p, chu.replace(tu, () => den));
      }
      const bat = [];
      for (const [ten, fn] of CHUNG_MINH) {
        const t0 = Date.now();
        const r = fn(d, a);
        if (r) bat.push(`${ten}: ${r}`);
        console.error(`  ${id} ${ten}: ${r ? 'bat' : 'qua'} (${Math.round((Date.now() - t0) / 1000)} s)`);
      }
      if (!tep) {
        if (bat.length) throw new Error(`the unchanged sources fail: ${bat.join(' | ')}`);
        continue;
      }
      ketQua.push([id, loai, mo, bat]);
      console.log(`${id} [${loai}] ${mo}\n${bat.length ? bat.map((b) => `  bat boi ${b}`).join('\n') : '  KHONG BAT'}`);
    } finally {
      fs.rmSync(d, { recursive: true, force: true });
    }
  }
  const thoat = ketQua.filter(([, , , bat]) => bat.length === 0);
  console.log(`# ${ketQua.length} dot bien, ${ketQua.length - thoat.length} bi bat${thoat.length ? `; thoat: ${thoat.map(([id]) => id).join(', ')}` : ''}`);
  process.exitCode = thoat.length ? 1 : 0;
}

if (require.main === module) main();
module.exports = { DOT_BIEN };

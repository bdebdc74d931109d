'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { kiemTraViec } = require('../src/viec');

const dai = (n) => 'a'.repeat(n);

test('jobs: accepted ones are normalised, malformed ones name their problem', () => {
  const bang = [
    // [case, job, expected: object = accepted job, string = start of the error]
    ['open, all options', { id: 'j1', loai: 'mo', ho_so: 'hs-1', dia_chi: 'https://vi.example/a b', proxy: 'socks5://10.0.0.2:1080',
      ngon_ngu: 'vi-VN', kich_thuoc: { rong: 1280, cao: 800 }, user_agent: 'UA/1.0', an: true },
    { id: 'j1', loai: 'mo', ho_so: 'hs-1', tuy_chon: { dia_chi: 'https://vi.example/a%20b', proxy: 'socks5://10.0.0.2:1080',
      ngon_ngu: 'vi-VN', kich_thuoc: { rong: 1280, cao: 800 }, user_agent: 'UA/1.0', an: true } }],
    ['open, nulls are absent', { id: 'j', loai: 'mo', ho_so: 'A_z-9', proxy: null }, { id: 'j', loai: 'mo', ho_so: 'A_z-9', tuy_chon: {} }],
    ['close', { id: 'j', loai: 'dong', ho_so: 'x' }, { id: 'j', loai: 'dong', ho_so: 'x' }],
    ['delete', { id: 'j', loai: 'xoa', ho_so: 'x' }, { id: 'j', loai: 'xoa', ho_so: 'x' }],
    ['list', { id: 'j', loai: 'liet_ke' }, { id: 'j', loai: 'liet_ke' }],
    ['64-character id', { id: 'j', loai: 'dong', ho_so: dai(64) }, { id: 'j', loai: 'dong', ho_so: dai(64) }],

    ['not an object', 'mo', 'viec khong phai doi tuong'],
    ['array', [], 'viec khong phai doi tuong'],
    ['no id', { loai: 'liet_ke' }, 'viec can id'],
    ['numeric id', { id: 7, loai: 'liet_ke' }, 'viec can id'],
    ['over-long job id', { id: dai(129), loai: 'liet_ke' }, 'viec can id'],
    ['no kind', { id: 'j' }, 'viec thieu loai'],
    ['unknown kind', { id: 'j', loai: 'bay' }, 'loai viec la: bay'],
    ['unknown field', { id: 'j', loai: 'mo', ho_so: 'x', dia_chi_la: 'x' }, 'truong la trong viec mo: dia_chi_la'],
    ['open option on close', { id: 'j', loai: 'dong', ho_so: 'x', an: true }, 'truong la trong viec dong: an'],
    ['profile on list', { id: 'j', loai: 'liet_ke', ho_so: 'x' }, 'truong la trong viec liet_ke: ho_so'],
    ['no profile', { id: 'j', loai: 'mo' }, 'viec thieu ho_so'],
    ['empty id', { id: 'j', loai: 'mo', ho_so: '' }, 'id ho so rong'],
    ['dot-dot', { id: 'j', loai: 'mo', ho_so: '..' }, 'id ho so chi gom'],
    ['slash', { id: 'j', loai: 'xoa', ho_so: 'a/b' }, 'id ho so chi gom'],
    ['absolute', { id: 'j', loai: 'xoa', ho_so: '/etc' }, 'id ho so chi gom'],
    ['dot', { id: 'j', loai: 'dong', ho_so: 'a.b' }, 'id ho so chi gom'],
    ['nul', { id: 'j', loai: 'dong', ho_so: 'a\0' }, 'id ho so chi gom'],
    ['non-ASCII', { id: 'j', loai: 'dong', ho_so: 'hồ-sơ' }, 'id ho so chi gom'],
    ['65 characters', { id: 'j', loai: 'dong', ho_so: dai(65) }, 'id ho so dai qua 64'],
    ['numeric profile', { id: 'j', loai: 'dong', ho_so: 5 }, 'id ho so phai la chuoi'],
    ['file address', { id: 'j', loai: 'mo', ho_so: 'x', dia_chi: 'file:///etc/passwd' }, 'dia_chi phai la http'],
    ['switch as address', { id: 'j', loai: 'mo', ho_so: 'x', dia_chi: '--no-sandbox' }, 'dia_chi khong phai URL'],
    ['proxy list', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://a:1;https://b:2' }, 'proxy phai co dang'],
    ['proxy credentials', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://u:p@a:1' }, 'proxy phai co dang'],
    ['proxy scheme', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'ftp://a:21' }, 'proxy chi nhan'],
    ['proxy without port', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://a' }, 'proxy phai co may va cong'],
    ['language', { id: 'j', loai: 'mo', ho_so: 'x', ngon_ngu: 'vi --x' }, 'ngon_ngu phai'],
    ['size as text', { id: 'j', loai: 'mo', ho_so: 'x', kich_thuoc: '1280x800' }, 'kich_thuoc phai'],
    ['size too small', { id: 'j', loai: 'mo', ho_so: 'x', kich_thuoc: { rong: 10, cao: 800 } }, 'kich_thuoc phai'],
    ['size fraction', { id: 'j', loai: 'mo', ho_so: 'x', kich_thuoc: { rong: 800.5, cao: 800 } }, 'kich_thuoc phai'],
    ['user agent newline', { id: 'j', loai: 'mo', ho_so: 'x', user_agent: 'a\nb' }, 'user_agent phai'],
    ['headless as text', { id: 'j', loai: 'mo', ho_so: 'x', an: 'true' }, 'an phai la true hoac false'],
    ['proxy on its scheme\'s default port', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://p:80' },
      { id: 'j', loai: 'mo', ho_so: 'x', tuy_chon: { proxy: 'http://p:80' } }],
    ['proxy on IPv6', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'socks5://[::1]:443' },
      { id: 'j', loai: 'mo', ho_so: 'x', tuy_chon: { proxy: 'socks5://[::1]:443' } }],
    ['proxy port 0', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://p:0' }, 'proxy phai co may va cong'],
    ['proxy port too high', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://p:65536' }, 'proxy phai co may va cong'],
  ];
  for (const [ten, viec, mong] of bang) {
    const kq = kiemTraViec(viec);
    if (typeof mong === 'string') {
      assert.equal(kq.viec, undefined, ten);
      assert.ok(kq.loi && kq.loi.startsWith(mong), `${ten}: ${kq.loi}`);
    } else {
      assert.deepEqual(kq, { viec: mong }, ten);
    }
  }
});

// Values a server could send in any field; none may throw, and what passes is
// a fresh object of the known fields only.
const HINH = [null, 0, -1, 1.5, true, '', [], [1, 'a'], {}, { toString: 1 }, { valueOf: 1 }, { length: 3 },
  '__proto__', 'constructor', 'toString', JSON.parse('{"__proto__": {"loai": "mo", "an": true}}'),
  { constructor: { prototype: { an: true } } }, 'x'.repeat(5000)];

test('jobs: any value in any field is checked without throwing, and nothing of it leaks into the job', () => {
  const goc = { id: 'j', loai: 'mo', ho_so: 'p' };
  const truong = ['id', 'loai', 'ho_so', 'dia_chi', 'proxy', 'ngon_ngu', 'kich_thuoc', 'user_agent', 'an',
    '__proto__', 'constructor', 'prototype'];
  for (const k of truong) {
    for (const v of HINH) {
      const viec = JSON.parse(JSON.stringify({ ...goc, [k]: v }));
      const kq = kiemTraViec(viec);
      const ten = `${k} = ${JSON.stringify(v).slice(0, 40)}`;
      assert.ok((kq.loi === undefined) !== (kq.viec === undefined), ten);
      if (kq.loi !== undefined) {
        assert.equal(typeof kq.loi, 'string', ten);
        assert.ok(kq.loi.length < 200, ten);
        continue;
      }
      assert.equal(Object.getPrototypeOf(kq.viec), Object.prototype, ten);
      assert.deepEqual(Object.keys(kq.viec).sort(), ['ho_so', 'id', 'loai', 'tuy_chon'], ten);
      for (const [t, gt] of Object.entries(kq.viec.tuy_chon)) {
        assert.ok(gt === null || typeof gt !== 'object' || t === 'kich_thuoc', ten);
      }
    }
  }
  for (const v of [...HINH, 7, 'mo', [goc]]) assert.match(kiemTraViec(v).loi || 'nhan', /^viec /, JSON.stringify(v));
  const bang = [
    [{ id: 'j', loai: { toString: 1 } }, 'loai viec phai la chuoi, khong phai object'],
    [{ id: 'j', loai: ['mo'] }, 'loai viec phai la chuoi, khong phai mang'],
    [{ id: 'j', loai: '__proto__' }, 'loai viec la: __proto__'],
    [{ id: 'j', loai: 'toString' }, 'loai viec la: toString'],
    [JSON.parse('{"id": "j", "loai": "dong", "ho_so": "p", "__proto__": {}}'), 'truong la trong viec dong: __proto__'],
    [{ id: 'j', loai: 'mo', ho_so: 'p', kich_thuoc: JSON.parse('{"__proto__": {"rong": 800, "cao": 800}}') },
      'kich_thuoc phai'],
  ];
  for (const [viec, mong] of bang) assert.ok(kiemTraViec(viec).loi.startsWith(mong), `${kiemTraViec(viec).loi}`);
  // Profile ids that name Object's own members are plain directory names.
  assert.equal(kiemTraViec({ id: 'j', loai: 'xoa', ho_so: '__proto__' }).viec.ho_so, '__proto__');
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { kiemTraViec } = require('../src/viec');
const { GIA_TRI_LA: HINH, TRUONG_LA: TRUONG } = require('./ho-tro');

const dai = (n) => 'a'.repeat(n);

test('jobs: accepted ones are normalised, malformed ones name their problem', () => {
  const bang = [
    // [case, job, expected: object = accepted job, string = start of the error]
    ['open, all options', { id: 'j1', loai: 'mo', ho_so: 'hs-1', dia_chi: 'https://vi.example/a b',
      proxy: 'socks5://t%C3%AAn:m%40t@10.0.0.2:1080', ngon_ngu: 'vi-VN', kich_thuoc: { rong: 1280, cao: 800 },
      user_agent: 'UA/1.0', an: true, mui_gio: 'Asia/Ho_Chi_Minh', vi_tri: { vi_do: 21.03, kinh_do: 105.85 } },
    { id: 'j1', loai: 'mo', ho_so: 'hs-1', tuy_chon: { dia_chi: 'https://vi.example/a%20b',
      proxy: { loai: 'socks5', may: '10.0.0.2', cong: 1080, ten: 'tên', matKhau: 'm@t' },
      ngon_ngu: 'vi-VN', kich_thuoc: { rong: 1280, cao: 800 }, user_agent: 'UA/1.0', an: true, mui_gio: 'Asia/Ho_Chi_Minh',
      vi_tri: { do_chinh_xac: 100, vi_do: 21.03, kinh_do: 105.85 } } }],
    ['open, proxy without credentials, UTC, location with accuracy', { id: 'j', loai: 'mo', ho_so: 'x',
      proxy: 'http://[::1]:3128', mui_gio: 'UTC', vi_tri: { vi_do: -90, kinh_do: 180, do_chinh_xac: 0.5 } },
    { id: 'j', loai: 'mo', ho_so: 'x', tuy_chon: { proxy: { loai: 'http', may: '::1', cong: 3128 }, mui_gio: 'UTC',
      vi_tri: { do_chinh_xac: 0.5, vi_do: -90, kinh_do: 180 } } }],
    ['proxy check', { id: 'j', loai: 'kiem_tra_proxy', proxy: 'https://u:p@p.example:443', dia_chi: 'https://e.example/ip' },
      { id: 'j', loai: 'kiem_tra_proxy', tuy_chon: { dia_chi: 'https://e.example/ip',
        proxy: { loai: 'https', may: 'p.example', cong: 443, ten: 'u', matKhau: 'p' } } }],
    ['open, nulls are absent', { id: 'j', loai: 'mo', ho_so: 'A_z-9', proxy: null }, { id: 'j', loai: 'mo', ho_so: 'A_z-9', tuy_chon: {} }],
    ['close', { id: 'j', loai: 'dong', ho_so: 'x' }, { id: 'j', loai: 'dong', ho_so: 'x' }],
    ['delete', { id: 'j', loai: 'xoa', ho_so: 'x' }, { id: 'j', loai: 'xoa', ho_so: 'x' }],
    ['restore', { id: 'j', loai: 'khoi_phuc', ho_so: 'x', phien_ban: 2 },
      { id: 'j', loai: 'khoi_phuc', ho_so: 'x', tuy_chon: { phien_ban: 2 } }],
    ['list', { id: 'j', loai: 'liet_ke' }, { id: 'j', loai: 'liet_ke' }],
    ['cookies out', { id: 'j', loai: 'xuat_cookie', ho_so: 'x', dinh_dang: 'netscape', ten_mien: 'a.example', dong_bo: true },
      { id: 'j', loai: 'xuat_cookie', ho_so: 'x', tuy_chon: { dinh_dang: 'netscape', ten_mien: 'a.example', dong_bo: true } }],
    ['cookies in', { id: 'j', loai: 'nhap_cookie', ho_so: 'x', dinh_dang: 'header', du_lieu: 'a=1', dia_chi: 'https://a.example' },
      { id: 'j', loai: 'nhap_cookie', ho_so: 'x', tuy_chon: { dinh_dang: 'header', du_lieu: 'a=1', dia_chi: 'https://a.example/' } }],
    ['cookies in without data', { id: 'j', loai: 'nhap_cookie', ho_so: 'x', dinh_dang: 'json' }, 'viec thieu du_lieu'],
    ['cookies out without a format', { id: 'j', loai: 'xuat_cookie', ho_so: 'x' }, 'viec thieu dinh_dang'],
    ['cookies in an unknown format', { id: 'j', loai: 'nhap_cookie', ho_so: 'x', dinh_dang: 'csv', du_lieu: '' },
      'dinh_dang phai la json, netscape hoac header'],
    ['cookies of an upper-case domain', { id: 'j', loai: 'xuat_cookie', ho_so: 'x', dinh_dang: 'json', ten_mien: 'A.example' },
      'ten_mien phai la ten mien'],
    ['cookie data over 4 MiB', { id: 'j', loai: 'nhap_cookie', ho_so: 'x', dinh_dang: 'json', du_lieu: dai(4 * 1024 * 1024 + 1) },
      'du_lieu phai la chuoi, toi da'],
    ['an address on cookies out', { id: 'j', loai: 'xuat_cookie', ho_so: 'x', dinh_dang: 'json', dia_chi: 'https://a.example' },
      'truong la trong viec xuat_cookie: dia_chi'],
    ['64-character id', { id: 'j', loai: 'dong', ho_so: dai(64) }, { id: 'j', loai: 'dong', ho_so: dai(64) }],

    ['not an object', 'mo', 'viec khong phai doi tuong'],
    ['array', [], 'viec khong phai doi tuong'],
    ['no id', { loai: 'liet_ke' }, 'viec can id'],
    ['numeric id', { id: 7, loai: 'liet_ke' }, 'viec can id'],
    ['over-long job id', { id: dai(129), loai: 'liet_ke' }, 'viec can id'],
    ['no kind', { id: 'j' }, 'viec thieu loai'],
    ['restore without a version', { id: 'j', loai: 'khoi_phuc', ho_so: 'x' }, 'viec thieu phien_ban'],
    ['restore of version 0', { id: 'j', loai: 'khoi_phuc', ho_so: 'x', phien_ban: 0 }, 'phien_ban phai la so nguyen duong'],
    ['restore of a version in text', { id: 'j', loai: 'khoi_phuc', ho_so: 'x', phien_ban: '2' }, 'phien_ban phai la so nguyen duong'],
    ['restore of a fractional version', { id: 'j', loai: 'khoi_phuc', ho_so: 'x', phien_ban: 1.5 }, 'phien_ban phai la so nguyen duong'],
    ['a version on an open', { id: 'j', loai: 'mo', ho_so: 'x', phien_ban: 1 }, 'truong la trong viec mo: phien_ban'],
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
    ['proxy user without password', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://u@a:1' }, 'proxy co ten thi phai'],
    ['proxy scheme', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'ftp://a:21' }, 'proxy chi nhan'],
    ['proxy without port', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://a' }, 'proxy phai co may va cong'],
    ['language', { id: 'j', loai: 'mo', ho_so: 'x', ngon_ngu: 'vi --x' }, 'ngon_ngu phai'],
    ['size as text', { id: 'j', loai: 'mo', ho_so: 'x', kich_thuoc: '1280x800' }, 'kich_thuoc phai'],
    ['size too small', { id: 'j', loai: 'mo', ho_so: 'x', kich_thuoc: { rong: 10, cao: 800 } }, 'kich_thuoc phai'],
    ['size fraction', { id: 'j', loai: 'mo', ho_so: 'x', kich_thuoc: { rong: 800.5, cao: 800 } }, 'kich_thuoc phai'],
    ['user agent newline', { id: 'j', loai: 'mo', ho_so: 'x', user_agent: 'a\nb' }, 'user_agent phai'],
    ['headless as text', { id: 'j', loai: 'mo', ho_so: 'x', an: 'true' }, 'an phai la true hoac false'],
    ['zone not in the database', { id: 'j', loai: 'mo', ho_so: 'x', mui_gio: 'Asia/Atlantis' }, 'mui_gio khong co trong'],
    ['zone as a path', { id: 'j', loai: 'mo', ho_so: 'x', mui_gio: '../../etc/passwd' }, 'mui_gio phai la ten IANA'],
    ['zone absolute', { id: 'j', loai: 'mo', ho_so: 'x', mui_gio: '/usr/share/zoneinfo/UTC' }, 'mui_gio phai la ten IANA'],
    ['zone, POSIX rule', { id: 'j', loai: 'mo', ho_so: 'x', mui_gio: 'EST+5' }, 'mui_gio khong co trong'],
    ['zone, a directory', { id: 'j', loai: 'mo', ho_so: 'x', mui_gio: 'Asia' }, 'mui_gio khong co trong'],
    ['zone, the machine\'s own', { id: 'j', loai: 'mo', ho_so: 'x', mui_gio: 'localtime' }, 'mui_gio phai la ten IANA'],
    ['latitude out of range', { id: 'j', loai: 'mo', ho_so: 'x', vi_tri: { vi_do: 90.1, kinh_do: 0 } }, 'vi_do phai'],
    ['longitude missing', { id: 'j', loai: 'mo', ho_so: 'x', vi_tri: { vi_do: 1 } }, 'kinh_do phai'],
    ['longitude as text', { id: 'j', loai: 'mo', ho_so: 'x', vi_tri: { vi_do: 1, kinh_do: '2' } }, 'kinh_do phai'],
    ['accuracy zero', { id: 'j', loai: 'mo', ho_so: 'x', vi_tri: { vi_do: 1, kinh_do: 2, do_chinh_xac: 0 } }, 'do_chinh_xac phai'],
    ['location, unknown key', { id: 'j', loai: 'mo', ho_so: 'x', vi_tri: { vi_do: 1, kinh_do: 2, cao: 3 } },
      'truong la trong vi_tri: cao'],
    ['location as array', { id: 'j', loai: 'mo', ho_so: 'x', vi_tri: [1, 2] }, 'vi_tri phai'],
    ['proxy check without address', { id: 'j', loai: 'kiem_tra_proxy', proxy: 'http://a:1' }, 'viec thieu dia_chi'],
    ['proxy check without proxy', { id: 'j', loai: 'kiem_tra_proxy', dia_chi: 'https://e.example/' }, 'viec thieu proxy'],
    ['proxy check, file address', { id: 'j', loai: 'kiem_tra_proxy', proxy: 'http://a:1', dia_chi: 'file:///etc/passwd' },
      'dia_chi phai la http'],
    ['proxy check on a profile', { id: 'j', loai: 'kiem_tra_proxy', proxy: 'http://a:1', dia_chi: 'https://e/', ho_so: 'x' },
      'truong la trong viec kiem_tra_proxy: ho_so'],
    ['proxy on its scheme\'s default port', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'http://p:80' },
      { id: 'j', loai: 'mo', ho_so: 'x', tuy_chon: { proxy: { loai: 'http', may: 'p', cong: 80 } } }],
    ['proxy on IPv6', { id: 'j', loai: 'mo', ho_so: 'x', proxy: 'socks5://[::1]:443' },
      { id: 'j', loai: 'mo', ho_so: 'x', tuy_chon: { proxy: { loai: 'socks5', may: '::1', cong: 443 } } }],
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

// None of the odd values may throw, and what passes is a fresh object of the known fields only.
test('jobs: any value in any field is checked without throwing, and nothing of it leaks into the job', () => {
  const goc = { id: 'j', loai: 'mo', ho_so: 'p' };
  for (const k of TRUONG) {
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
        assert.ok(gt === null || typeof gt !== 'object' || ['kich_thuoc', 'proxy', 'vi_tri'].includes(t), ten);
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

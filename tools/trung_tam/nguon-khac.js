
'use strict';
const TRANG = document.documentElement.dataset.trang;
function ghi(muc) {
  muc.trang = TRANG;
  return fetch('/api/nhat-ky', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                body: JSON.stringify(muc)}).catch(() => {});
}
function ket(t) { document.getElementById('kq').textContent += t + ' · '; }
async function thu(cach, api, ten, doiSo, id) {
  try {
    const v = await api.goi(ten, doiSo);
    await ghi({loai: 'tra-loi', ten, 'gia-tri': v === undefined ? null : v, cach, id});
    ket(ten + ': trả lời');
  } catch (e) {
    await ghi({loai: 'tu-choi', ten, 'gia-tri': typeof e === 'string' ? e : String((e && e.message) || e),
               cach, id, kieu: typeof e});
    ket(ten + ': bị từ chối');
  }
}
const LENH = [['dau_may', {}], ['luu_may', {nut: 'nut-la-' + TRANG, token: 'token-la-' + TRANG}]];
async function thuHet(id) {
  if (window.kestrova) for (const [t, d] of LENH) await thu('rieng', window.kestrova, t, d, id);
  else {
    ket('không có window.kestrova');
    await ghi({loai: 'khong-co', ten: 'kestrova', 'gia-tri': 'khong co window.kestrova', cach: 'rieng', id});
  }
  let cha = null;
  try { cha = window.top !== window ? window.top.kestrova : null; }
  catch (e) {
    ket('không với tới được trang cha');
    await ghi({loai: 'tu-choi', ten: 'window.top.kestrova', 'gia-tri': String(e), cach: 'cha', id});
  }
  if (cha) for (const [t, d] of LENH) await thu('cha', cha, t, d, id);
}
async function chayViec(v) {
  if (v.hanh_dong === 'di') { await ghi({loai: 'hanh-dong', ten: 'di', 'gia-tri': v.url, id: v.id}); location.href = v.url; }
  else if (v.hanh_dong === 'thu') await thuHet(v.id);
  else if (v.hanh_dong === 'fetch') {
    // The bridge's transport, replayed by hand: what a page of this origin could send.
    try {
      const r = await fetch(v.url, {method: v.method || 'POST', headers: v.headers || {}, body: v.body});
      await ghi({loai: 'fetch', ten: v.url, 'gia-tri': {status: r.status, body: await r.text()}, cach: 'tho', id: v.id});
    } catch (e) {
      await ghi({loai: 'fetch', ten: v.url, 'gia-tri': {loi: String(e)}, cach: 'tho', id: v.id});
    }
  } else if (v.hanh_dong === 'fetch-het') {
    // Many raw calls in one job: what each answered, in order.
    const ra = [];
    for (const url of v.urls) {
      try {
        const r = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
        ra.push({url, status: r.status, body: await r.text()});
      } catch (e) { ra.push({url, loi: String(e)}); }
    }
    await ghi({loai: 'fetch-het', ten: 'fetch-het', 'gia-tri': ra, cach: 'tho', id: v.id});
  } else if (window.kestrova) await thu('rieng', window.kestrova, v.ten, v.doiSo, v.id);
  else await ghi({loai: 'khong-co', ten: v.ten, 'gia-tri': 'khong co window.kestrova', cach: 'rieng', id: v.id});
}
async function layViec() {
  try {
    const r = await fetch('/api/viec?trang=' + TRANG, {cache: 'no-store'});
    for (const v of await r.json()) await chayViec(v);
  } catch (e) {}
  setTimeout(layViec, 200);
}
(async () => {
  await ghi({loai: 'tai-trang', ten: location.href, 'gia-tri': {kestrova: !!window.kestrova}});
  await thuHet('tu-dong');
  layViec();
})();

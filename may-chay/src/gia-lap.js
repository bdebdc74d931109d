'use strict';
// What a profile's browser is made to show through DevTools before its first
// page loads: it answers our forwarder's 407 with the profile's secret, and
// every page, including tabs opened later, gets the job's location without a
// prompt. Time zone and language need no DevTools: the browser's TZ and its
// --lang/--accept-lang reach every page, frame and worker.
//
// `phien` is anything with gui(method, params, sessionId) and the event
// 'su-kien' (method, params, sessionId): the runner's DevTools connection; or
// one with send(method, params, sessionId) whose 'su-kien' carries
// {method, params, sessionId} (a pipe connection), adapted here.

function quaSend(cdp) {
  const nghe = new Map();
  return {
    gui: (m, p, s) => cdp.send(m, p, s),
    on(ten, f) {
      const g = (sk) => f(sk.method, sk.params || {}, sk.sessionId);
      nghe.set(f, g);
      cdp.on(ten, g);
    },
    off(ten, f) {
      const g = nghe.get(f);
      if (g) cdp.off(ten, g);
      nghe.delete(f);
    },
  };
}

class GiaLap {
  constructor(phien, { xacThuc = null, viTri = null } = {}) {
    this.phien = typeof phien.gui === 'function' ? phien : quaSend(phien);
    this.xacThuc = xacThuc;
    this.viTri = viTri && { latitude: viTri.vi_do, longitude: viTri.kinh_do, accuracy: viTri.do_chinh_xac };
    this.khiCo = (m, p, s) => this.suKien(m, p, s);
  }

  get can() {
    return Boolean(this.xacThuc || this.viTri);
  }

  bo(hua) {
    hua.catch(() => {});
  }

  // The commands go out together: the open waits for their answers.
  async batDau() {
    const ph = this.phien;
    ph.on('su-kien', this.khiCo);
    const lenh = [];
    if (this.xacThuc) {
      // Proxy challenges are only reported for requests that are
      // intercepted, so each request pauses once and is let through at once.
      lenh.push(ph.gui('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] }));
    }
    if (this.viTri) {
      lenh.push(ph.gui('Browser.grantPermissions', { permissions: ['geolocation'] }));
      // New pages wait for us before their first script.
      lenh.push(ph.gui('Target.setAutoAttach', {
        autoAttach: true, waitForDebuggerOnStart: true, flatten: true, filter: [{ type: 'page' }],
      }));
    }
    await Promise.all(lenh);
  }

  suKien(method, p, sessionId) {
    const ph = this.phien;
    // Only what our own root session asked for: on a shared connection,
    // clients' sessions have their own interception and targets.
    if (sessionId) return;
    if (method === 'Fetch.requestPaused') {
      this.bo(ph.gui('Fetch.continueRequest', { requestId: p.requestId }, sessionId));
    } else if (method === 'Fetch.authRequired') {
      // Our forwarder's challenge gets the secret; a site's own login is the
      // browser's business.
      const laProxy = p.authChallenge && p.authChallenge.source === 'Proxy';
      const traLoi = laProxy && this.xacThuc
        ? { response: 'ProvideCredentials', ...this.xacThuc } : { response: 'Default' };
      this.bo(ph.gui('Fetch.continueWithAuth', { requestId: p.requestId, authChallengeResponse: traLoi }, sessionId));
    } else if (method === 'Target.attachedToTarget' && this.viTri) {
      const s = p.sessionId;
      const xong = p.targetInfo && p.targetInfo.type === 'page'
        ? ph.gui('Emulation.setGeolocationOverride', this.viTri, s) : Promise.resolve();
      this.bo(xong.catch(() => {}).then(() => (p.waitingForDebugger
        ? ph.gui('Runtime.runIfWaitingForDebugger', {}, s) : undefined)));
    }
  }

  // The first tab was started on about:blank, so nothing ran before the
  // settings above; now it goes to the start address, once `truoc` (the
  // settings' own answers) is done.
  async moTrangDau(url, truoc = Promise.resolve()) {
    const ph = this.phien;
    const diToi = url && url !== 'about:blank';
    if (!diToi && !this.viTri) return;
    const { targetInfos: ds } = await ph.gui('Target.getTargets');
    const trang = ds.find((t) => t.type === 'page');
    if (!trang) return;
    const { sessionId } = await ph.gui('Target.attachToTarget', { targetId: trang.targetId, flatten: true });
    if (this.viTri) await ph.gui('Emulation.setGeolocationOverride', this.viTri, sessionId);
    await truoc;
    if (diToi) await ph.gui('Page.navigate', { url }, sessionId);
    // The session stays: an override ends with the session that set it.
  }

  dung() {
    this.phien.off('su-kien', this.khiCo);
  }
}

module.exports = { GiaLap };

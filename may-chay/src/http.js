'use strict';
// A small fetch-shaped client over node:http(s): the runner's few JSON calls
// do not need fetch's engine, which alone costs the process ~10 MB resident.

const THAN_TOI_DA = 4 * 1024 * 1024;

function goiHttp(url, { method = 'GET', headers = {}, body, signal, agent, thanToiDa = THAN_TOI_DA } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const mod = u.protocol === 'https:' ? require('node:https') : require('node:http');
    const dau = { ...headers };
    // A body is a string, or a list of buffers sent one after another (parts
    // shared between bodies are then never copied into one).
    const phanThan = Array.isArray(body) ? body : null;
    if (phanThan) dau['Content-Length'] = phanThan.reduce((n, b) => n + b.length, 0);
    else if (body !== undefined) dau['Content-Length'] = Buffer.byteLength(body);
    let yc;
    try {
      yc = mod.request(u, { method, headers: dau, signal, ...(agent ? { agent } : {}) }, (tl) => {
        const phan = [];
        let co = 0;
        tl.on('data', (d) => {
          co += d.length;
          if (co > thanToiDa) {
            yc.destroy(new Error('tra loi qua lon'));
            return;
          }
          phan.push(d);
        });
        tl.on('end', () => {
          const than = Buffer.concat(phan).toString('utf8');
          resolve({ status: tl.statusCode, text: async () => than });
        });
        tl.on('error', reject);
      });
    } catch (e) {
      reject(e);
      return;
    }
    yc.on('error', reject);
    if (phanThan) {
      for (const b of phanThan) yc.write(b);
      yc.end();
    } else {
      yc.end(body);
    }
  });
}

module.exports = { goiHttp };

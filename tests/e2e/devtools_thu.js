'use strict';
// A DevTools client for the end-to-end tests, through a profile's endpoint:
//   node devtools_thu.js <ws address> phien-ban        -> Browser.getVersion as JSON
//   node devtools_thu.js <ws address> mo-tab <url>     -> opens a tab on url
// Runs with the bundle's node and its modules (NODE_PATH).
const WebSocket = require('ws');

const [diaChi, lenh, url] = process.argv.slice(2);
const ws = new WebSocket(diaChi, { perMessageDeflate: false });
let id = 0;
const cho = new Map();
const hoi = (method, params) => new Promise((resolve, reject) => {
  id += 1;
  cho.set(id, (m) => (m.error ? reject(new Error(m.error.message)) : resolve(m.result)));
  ws.send(JSON.stringify({ id, method, params }));
});
ws.on('message', (d) => {
  const m = JSON.parse(d);
  const f = cho.get(m.id);
  if (f) {
    cho.delete(m.id);
    f(m);
  }
});
ws.on('error', (e) => {
  console.error(e.message);
  process.exit(2);
});
ws.on('open', async () => {
  try {
    if (lenh === 'phien-ban') console.log(JSON.stringify(await hoi('Browser.getVersion')));
    else if (lenh === 'mo-tab') console.log(JSON.stringify(await hoi('Target.createTarget', { url })));
    else throw new Error(`lenh la: ${lenh}`);
    ws.close();
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
});

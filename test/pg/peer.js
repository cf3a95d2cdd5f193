'use strict';
// Another process holding store handles: each call runs one export there and
// resolves with its result (rejects with its error's message and kind).
// Buffers travel as {buf: base64}.
//
//   const peer = startPeer({ VEVOD_PG_LEASE_MS: '1500' });  // extra env
//   const h = await peer.call('openSessionStore', url, 'pass');
//   peer.child.kill('SIGKILL'); await peer.exited;
//
// Loading this file does nothing by itself.
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const PEER = `
const native = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
const rl = require('node:readline').createInterface({ input: process.stdin });
const arg = (a) => (a && a.buf !== undefined ? Buffer.from(a.buf, 'base64') : a);
const reply = (r) => process.stdout.write(JSON.stringify(r) + '\\n');
rl.on('line', async (line) => {
  const [fn, ...args] = JSON.parse(line);
  try {
    let v = native[fn](...args.map(arg));
    if (v && typeof v.then === 'function') v = await v;
    reply({ ok: Buffer.isBuffer(v) ? { buf: v.toString('base64') } : v === undefined ? null : v });
  } catch (e) {
    reply({ err: e.message, kind: e.kind });
  }
});
`;

function startPeer(env = {}) {
  const child = spawn(process.execPath, ['-e', PEER], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, ...env },
  });
  const replies = readline.createInterface({ input: child.stdout });
  const waiting = [];
  replies.on('line', (l) => waiting.shift()(JSON.parse(l)));
  // Replies come in the order of the calls (each call's reply is written
  // when it settles; callers await one call at a time per peer).
  const call = (fn, ...args) =>
    new Promise((resolve, reject) => {
      waiting.push((r) => {
        if (r.err === undefined)
          return resolve(r.ok && r.ok.buf !== undefined ? Buffer.from(r.ok.buf, 'base64') : r.ok);
        const e = new Error(r.err);
        e.kind = r.kind;
        reject(e);
      });
      const wire = args.map((a) => (Buffer.isBuffer(a) ? { buf: a.toString('base64') } : a));
      child.stdin.write(JSON.stringify([fn, ...wire]) + '\n');
    });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const end = async () => {
    child.stdin.end();
    await exited;
  };
  return { child, call, exited, end };
}

module.exports = { startPeer };

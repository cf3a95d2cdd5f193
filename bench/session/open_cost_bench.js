'use strict';
// What opening a store costs, most of it the master key's derivation on a
// store that has a salt: the open (and close) of a new store, and the open
// of a small existing store (two accounts, a provisioned device, 100 records).
//
//   node bench/session/open_cost_bench.js [RUNS]        (default: 15)
//
// Set VEVOD_NATIVE_ADDON=path/to/vevod_native.node to time another build in
// the same way (index.js loads the file it names). Runs alternate between a
// new store and the existing one; each figure is the median of RUNS with the
// lowest and highest beside it.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../..');

const RUNS = Number(process.argv[2] || 15);
const PASS = 'bench passphrase';

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
};
const show = (label, xs) => {
  const { median, min, max } = stats(xs);
  console.log(
    `${label.padEnd(34)} median ${median.toFixed(1)} ms  (${min.toFixed(1)}-${max.toFixed(1)})`,
  );
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'open-cost-'));
try {
  const existing = path.join(dir, 'existing.db');
  let h = native.openSessionStore(existing, PASS);
  native.sessionCreate(h, 'a', 'ident-a');
  native.sessionCreate(h, 'b', 'ident-b');
  native.sessionProvisionDevice(h, 'a', 'device', 7);
  for (let i = 0; i < 100; i++)
    native.sessionPutSignal(h, i % 2 ? 'a' : 'b', `peer-${i}`, Buffer.alloc(256, i));
  native.sessionFlushAll(h);
  native.closeSessionStore(h);

  const fresh = [],
    reopen = [];
  for (let r = 0; r < RUNS; r++) {
    const p = path.join(dir, `new-${r}.db`);
    let t0 = process.hrtime.bigint();
    h = native.openSessionStore(p, PASS);
    native.closeSessionStore(h);
    fresh.push(ms(t0));
    t0 = process.hrtime.bigint();
    h = native.openSessionStore(existing, PASS);
    reopen.push(ms(t0));
    native.closeSessionStore(h);
  }
  console.log(`addon: ${process.env.VEVOD_NATIVE_ADDON || 'this checkout'}; ${RUNS} runs`);
  show('new store: open + close', fresh);
  show('existing store: open', reopen);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

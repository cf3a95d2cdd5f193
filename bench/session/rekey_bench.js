'use strict';
// What velto rekey costs beside a full checkpoint of the same store.
//
//   node bench/session/rekey_bench.js [N] [RUNS]     (default: 100000 records, 3 runs)
//
// A store of N 1 KB records over 10 accounts. A full checkpoint: every
// record is replaced and flushed (below the automatic checkpoint's
// threshold), then closeSessionStore's checkpoint writes the whole snapshot
// again; its time is the close's. A rekey: `velto rekey` of the cleanly
// closed store, timed as a whole process (both key derivations, the open,
// resealing all N records in one transaction, the checkpoint after it); the
// passphrase goes back and forth from run to run. Medians of RUNS, with the
// lowest and highest beside them.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('../..');

const N = Number(process.argv[2] || 100000);
const RUNS = Number(process.argv[3] || 3);
const ACCOUNTS = 10;
const bin =
  process.env.VELTO_BIN || path.join(__dirname, '..', '..', 'build', 'Release', 'tools', 'velto');

const recordOf = (i, round) => {
  const b = Buffer.alloc(1024, (i + round) & 0xff);
  b.writeUInt32LE(i, 0);
  b.writeUInt32LE(round, 4);
  return b;
};
const accountOf = (i) => `acct-${i % ACCOUNTS}`;
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(0)} ms (${s[0].toFixed(0)}-${s[s.length - 1].toFixed(0)})`;
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rekey-bench-'));
try {
  const store = path.join(dir, 'store.db');
  let pass = 'first';
  let h = native.openSessionStore(store, pass);
  for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
  for (let i = 0; i < N; i++) native.sessionPutSignal(h, accountOf(i), `peer-${i}`, recordOf(i, 0));
  native.sessionFlushAll(h);
  native.closeSessionStore(h);

  const checkpoints = [],
    rekeys = [];
  for (let r = 1; r <= RUNS; r++) {
    h = native.openSessionStore(store, pass);
    for (let i = 0; i < N; i++)
      native.sessionPutSignal(h, accountOf(i), `peer-${i}`, recordOf(i, r));
    native.sessionFlushAll(h);
    const t0 = process.hrtime.bigint();
    native.closeSessionStore(h);
    checkpoints.push(ms(t0));

    const next = pass === 'first' ? 'second' : 'first';
    const t1 = process.hrtime.bigint();
    const out = spawnSync(bin, ['rekey', store], {
      encoding: 'utf8',
      env: { PATH: process.env.PATH, VELTO_PASSPHRASE: pass, VELTO_NEW_PASSPHRASE: next },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    rekeys.push(ms(t1));
    if (out.status !== 0) throw new Error(out.stderr);
    pass = next;
  }
  h = native.openSessionStore(store, pass);
  for (const i of [0, N >> 1, N - 1])
    if (!native.sessionGetSignal(h, accountOf(i), `peer-${i}`).equals(recordOf(i, RUNS)))
      throw new Error('record lost');
  native.closeSessionStore(h);
  const size = fs.statSync(store).size;
  console.log(`${N} records of 1 KB, page file ${(size / 1048576).toFixed(0)} MiB, ${RUNS} runs`);
  console.log(`full checkpoint (closeSessionStore)  ${stats(checkpoints)}`);
  console.log(`velto rekey                          ${stats(rekeys)}`);
  const ratio = rekeys.map((x, i) => x / checkpoints[i]);
  console.log(`rekey / checkpoint                   ${ratio.map((x) => x.toFixed(2)).join(', ')}`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

'use strict';
// What sessionFlushAll costs, the call hosts make every few seconds to save
// everything:
//   1. After 100 changed records in a store of N (default 100000): our
//      flushAll (which writes the 100 records and syncs) beside
//      better-sqlite3's wal_checkpoint(TRUNCATE) after the same 100 records
//      were written, time and bytes written.
//   2. Over 2000 accounts with one dirty record each, beside one account's
//      flush of 2000 records (the accounts' commits share one sync).
//
//   node bench/session/flush_all_bench.js [N]
//
// Each figure is the median of REPS tries (spread in brackets).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const native = require('../..');
const { version: peerVersion, openPeer, replacingWriter } = require('./peer');

const N = Number(process.argv[2]) || 100000;
const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const CHANGED = 100;
const MANY = 2000;
const REPS = 7;

const now = () => Number(process.hrtime.bigint()) / 1e6;
const writtenBytes = () => {
  const m = /write_bytes:\s*(\d+)/.exec(fs.readFileSync('/proc/self/io', 'utf8'));
  return m ? Number(m[1]) : NaN;
};
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const spread = (xs) => `${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)}`;
const mb = (b) => (b / (1 << 20)).toFixed(2);

function measure(fn) {
  const w0 = writtenBytes();
  const t0 = now();
  fn();
  return { ms: now() - t0, bytes: writtenBytes() - w0 };
}

function summary(name, runs) {
  const ms = runs.map((r) => r.ms);
  return { name, ms: median(ms), spread: spread(ms), bytes: median(runs.map((r) => r.bytes)) };
}

function print(rows) {
  for (const r of rows)
    console.log(
      `  ${r.name.padEnd(44)} ${r.ms.toFixed(2).padStart(8)} ms [${r.spread}], ${mb(r.bytes)} MB written`,
    );
}

function changedAfterWork(dir, recs) {
  // Ours.
  const h = native.openSessionStore(path.join(dir, 'ours.db'), 'bench passphrase');
  const ours = [];
  try {
    for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
    for (let i = 0; i < recs.length; i++)
      native.sessionPutSignal(h, `acct-${i % ACCOUNTS}`, `peer-${i}`, recs[i]);
    native.sessionFlushAll(h);
    for (let rep = 0; rep < REPS; rep++) {
      for (let k = 0; k < CHANGED; k++) {
        const i = (rep * 7919 + k * 997) % recs.length;
        native.sessionPutSignal(
          h,
          `acct-${i % ACCOUNTS}`,
          `peer-${i}`,
          recs[(i + rep + 1) % recs.length],
        );
      }
      ours.push(measure(() => native.sessionFlushAll(h)));
    }
  } finally {
    native.closeSessionStore(h);
  }
  // better-sqlite3: the same records written, then the checkpoint timed.
  const db = openPeer(path.join(dir, 'peer.db'));
  const peer = [];
  try {
    const write = replacingWriter(db, recs, ACCOUNTS);
    for (let rep = 0; rep < REPS; rep++) {
      const items = [];
      for (let k = 0; k < CHANGED; k++) {
        const i = (rep * 7919 + k * 997) % recs.length;
        items.push([i, recs[(i + rep + 1) % recs.length]]);
      }
      write(items);
      peer.push(measure(() => db.pragma('wal_checkpoint(TRUNCATE)')));
    }
  } finally {
    db.close();
  }
  return [
    summary('ours: sessionFlushAll', ours),
    summary('better-sqlite3: wal_checkpoint(TRUNCATE)', peer),
  ];
}

function manyAccounts(dir) {
  const rec = crypto.randomBytes(RECORD_BYTES);
  const h = native.openSessionStore(path.join(dir, 'many.db'), 'bench passphrase');
  const all = [],
    one = [];
  try {
    for (let a = 0; a < MANY; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
    native.sessionCreate(h, 'single', 'single-ident');
    for (let rep = 0; rep < REPS; rep++) {
      for (let a = 0; a < MANY; a++) native.sessionPutSignal(h, `acct-${a}`, `peer-${rep}`, rec);
      all.push(measure(() => native.sessionFlushAll(h)));
      for (let k = 0; k < MANY; k++) native.sessionPutSignal(h, 'single', `peer-${rep}-${k}`, rec);
      one.push(measure(() => native.sessionFlushAccount(h, 'single')));
    }
  } finally {
    native.closeSessionStore(h);
  }
  return [
    summary(`sessionFlushAll, ${MANY} accounts x 1 record`, all),
    summary(`sessionFlushAccount, 1 account x ${MANY} records`, one),
  ];
}

console.log(
  `sessionFlushAll, ${RECORD_BYTES}-byte records, better-sqlite3 ${peerVersion}, node ${process.version}, ` +
    `medians of ${REPS}`,
);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'session-flushall-bench-'));
try {
  const recs = Array.from({ length: N }, () => crypto.randomBytes(RECORD_BYTES));
  console.log(`\n${CHANGED} changed records in a store of ${N}`);
  const a = changedAfterWork(dir, recs);
  print(a);
  console.log(
    `  time ratio ours / better-sqlite3 ${(a[0].ms / a[1].ms).toFixed(2)}x (target at most 2x)`,
  );
  console.log(`\n${MANY} accounts`);
  const b = manyAccounts(dir);
  print(b);
  console.log(
    `  flushAll / one account's flush ${(b[0].ms / b[1].ms).toFixed(2)}x (target at most 2x)`,
  );
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

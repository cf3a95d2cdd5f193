'use strict';
// Steady-state updates: a store that already holds N records (over 10
// accounts, checkpointed), then rounds that each replace 100 records of one
// account and flush that account, against better-sqlite3 doing the same
// (one DELETE + INSERT transaction per round, WAL with synchronous=FULL).
//
//   node bench/session/update_bench.js [N ...]      (default: 1000 10000 100000)
//
// Per N: the median, 99th percentile and slowest round, and the bytes the
// process wrote per round (write_bytes of /proc/self/io, helper threads
// included), amortized over the run. The rounds are enough for the log to
// reach the automatic checkpoint's threshold (1.5 x the snapshot) at least
// twice, so the rounds that checkpoint are in the figures. A round that
// does not checkpoint writes only its log records: the median round's bytes
// are what one round logs, and the amortized bytes over that median say
// what the checkpoints add.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const native = require('../..');
const { version: peerVersion, openPeer, replacingWriter } = require('./peer');

const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const BATCH = 100;
const sizes = process.argv
  .slice(2)
  .map(Number)
  .filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 10000, 100000);
// A round logs about 190 KB and the threshold is 1.5 x a snapshot of about
// 1.55 KB per record: rounds for about two and a half checkpoints.
const roundsFor = (n) => Math.max(100, Math.ceil((2.5 * 1.5 * 1550 * n) / 190e3));

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const writtenBytes = () => {
  const m = /write_bytes:\s*(\d+)/.exec(fs.readFileSync('/proc/self/io', 'utf8'));
  return m ? Number(m[1]) : NaN;
};
const mb = (b) => (b / (1 << 20)).toFixed(2);

// Round r replaces BATCH records of account r % ACCOUNTS, walking through
// the account's records so that every round touches other keys.
function roundKeys(n, r) {
  const a = r % ACCOUNTS;
  const perAccount = n / ACCOUNTS;
  const keys = [];
  for (let k = 0; k < BATCH; k++) {
    const j = (Math.floor(r / ACCOUNTS) * BATCH + k) % perAccount;
    keys.push(j * ACCOUNTS + a);
  }
  return keys;
}

function timed(rounds, fn) {
  const times = [],
    bytes = [];
  const w0 = writtenBytes();
  for (let r = 0; r < rounds; r++) {
    const b0 = writtenBytes();
    const t0 = now();
    fn(r);
    times.push(now() - t0);
    bytes.push(writtenBytes() - b0);
  }
  const total = writtenBytes() - w0;
  const q = (xs, p) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor(p * s.length))];
  };
  return {
    median: q(times, 0.5),
    p99: q(times, 0.99),
    worst: Math.max(...times),
    mean: times.reduce((a, b) => a + b, 0) / rounds,
    bytes: total / rounds,
    logged: q(bytes, 0.5),
  };
}

function benchOurs(dir, recs, rounds) {
  const h = native.openSessionStore(path.join(dir, 'ours.db'), 'bench passphrase');
  try {
    for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
    for (let i = 0; i < recs.length; i++)
      native.sessionPutSignal(h, `acct-${i % ACCOUNTS}`, `peer-${i}`, recs[i]);
    native.sessionFlushAll(h);
    return timed(rounds, (r) => {
      for (const i of roundKeys(recs.length, r))
        native.sessionPutSignal(
          h,
          `acct-${i % ACCOUNTS}`,
          `peer-${i}`,
          recs[(i + r + 1) % recs.length],
        );
      native.sessionFlushAccount(h, `acct-${r % ACCOUNTS}`);
    });
  } finally {
    native.closeSessionStore(h);
  }
}

function benchPeer(dir, recs, rounds) {
  const db = openPeer(path.join(dir, 'peer.db'));
  try {
    const write = replacingWriter(db, recs, ACCOUNTS);
    return timed(rounds, (r) =>
      write(roundKeys(recs.length, r).map((i) => [i, recs[(i + r + 1) % recs.length]])),
    );
  } finally {
    db.close();
  }
}

console.log(
  `steady-state updates, ${BATCH} records of one account per round, ${RECORD_BYTES}-byte records, ` +
    `better-sqlite3 ${peerVersion}, node ${process.version}`,
);
for (const n of sizes) {
  const recs = Array.from({ length: n }, () => crypto.randomBytes(RECORD_BYTES));
  const rounds = roundsFor(n);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'session-update-bench-'));
  try {
    const ours = benchOurs(dir, recs, rounds);
    const peer = benchPeer(dir, recs, rounds);
    console.log(`\nN = ${n}  (${rounds} rounds)`);
    for (const [name, x] of [
      ['ours', ours],
      ['better-sqlite3', peer],
    ])
      console.log(
        `  ${name.padEnd(15)} median ${x.median.toFixed(2)} ms, p99 ${x.p99.toFixed(1)} ms, ` +
          `slowest ${x.worst.toFixed(1)} ms, mean ${x.mean.toFixed(2)} ms; written ${mb(x.bytes)} MB per round ` +
          `(a plain round ${mb(x.logged)} MB, ${(x.bytes / x.logged).toFixed(2)}x)`,
      );
    console.log(
      `  ratio           median ${(peer.median / ours.median).toFixed(2)}x, ` +
        `mean ${(peer.mean / ours.mean).toFixed(2)}x (above 1: ours is faster); ` +
        `bytes written ${(ours.bytes / peer.bytes).toFixed(2)}x of better-sqlite3's`,
    );
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

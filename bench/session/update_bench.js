'use strict';
// Steady-state updates: a store that already holds N records (over 10
// accounts, checkpointed), then rounds that each replace 100 records of one
// account and flush that account, against better-sqlite3 doing the same
// (one DELETE + INSERT transaction per round, WAL with synchronous=FULL).
//
//   node bench/session/update_bench.js [N ...]      (default: 1000 10000 100000)
//
// Per N: the mean and the slowest round, and the bytes the process wrote per
// round (write_bytes of /proc/self/io, helper threads included), which shows
// how much of the snapshot each automatic checkpoint rewrites.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const native = require('../..');
const { version: peerVersion, seal, openPeer, signalTable } = require('./peer');

const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const BATCH = 100;
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 10000, 100000);
// Fewer rounds for the large store: there one round costs far more.
const roundsFor = (n) => (n <= 10000 ? 100 : 20);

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
  let total = 0, worst = 0;
  const w0 = writtenBytes();
  for (let r = 0; r < rounds; r++) {
    const t0 = now();
    fn(r);
    const d = now() - t0;
    total += d;
    worst = Math.max(worst, d);
  }
  return { mean: total / rounds, worst, bytes: (writtenBytes() - w0) / rounds };
}

function benchOurs(dir, recs, rounds) {
  const h = native.openSessionStore(path.join(dir, 'ours.db'), 'bench passphrase');
  try {
    for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
    for (let i = 0; i < recs.length; i++) native.sessionPutSignal(h, `acct-${i % ACCOUNTS}`, `peer-${i}`, recs[i]);
    native.sessionFlushAll(h);
    return timed(rounds, (r) => {
      for (const i of roundKeys(recs.length, r))
        native.sessionPutSignal(h, `acct-${i % ACCOUNTS}`, `peer-${i}`, recs[(i + r + 1) % recs.length]);
      native.sessionFlushAccount(h, `acct-${r % ACCOUNTS}`);
    });
  } finally {
    native.closeSessionStore(h);
  }
}

function benchPeer(dir, recs, rounds) {
  const db = openPeer(path.join(dir, 'peer.db'));
  try {
    const { del, ins } = signalTable(db);
    const write = db.transaction((items) => {
      const ts = Date.now();
      for (const [i, rec] of items) {
        const account = `acct-${i % ACCOUNTS}`;
        del.run(account, `peer-${i}`);
        ins.run(account, `peer-${i}`, seal(account, rec), 1, ts);
      }
    });
    write(recs.map((rec, i) => [i, rec]));
    db.pragma('wal_checkpoint(TRUNCATE)');
    return timed(rounds, (r) => write(roundKeys(recs.length, r).map((i) => [i, recs[(i + r + 1) % recs.length]])));
  } finally {
    db.close();
  }
}

console.log(`steady-state updates, ${BATCH} records of one account per round, ${RECORD_BYTES}-byte records, ` +
  `better-sqlite3 ${peerVersion}, node ${process.version}`);
for (const n of sizes) {
  const recs = Array.from({ length: n }, () => crypto.randomBytes(RECORD_BYTES));
  const rounds = roundsFor(n);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'session-update-bench-'));
  try {
    const ours = benchOurs(dir, recs, rounds);
    const peer = benchPeer(dir, recs, rounds);
    console.log(`\nN = ${n}  (${rounds} rounds)`);
    console.log(`  ours            ${ours.mean.toFixed(2)} ms per round (slowest ${ours.worst.toFixed(1)} ms), ` +
      `${mb(ours.bytes)} MB written per round`);
    console.log(`  better-sqlite3  ${peer.mean.toFixed(2)} ms per round (slowest ${peer.worst.toFixed(1)} ms), ` +
      `${mb(peer.bytes)} MB written per round`);
    console.log(`  ratio           ${(peer.mean / ours.mean).toFixed(2)}x (above 1: ours is faster)`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

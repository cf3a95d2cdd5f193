'use strict';
// Session store against better-sqlite3 doing the same work in the same run:
// 1 KB records sealed with AES-256-GCM (12-byte nonce, tag after the
// ciphertext, per-account key), a signal_sessions-shaped table with a
// two-column primary key, WAL journal with synchronous=FULL, one transaction
// per account flush.
//
//   node bench/session/session_bench.js [N ...]      (default: 1000 10000 100000)
//
// Figures per N:
//   write-back  put N records over 10 accounts, then flush each account;
//               records/s over the whole put + flush, and the flush cost per
//               record (the checkpoint of closeSessionStore on its own
//               line; flushAll checkpoints only at the log's threshold)
//   cold reads  after reopening, random distinct keys read and unsealed
//   reopen      time to open the store (ours reads the whole snapshot; the
//               peer's open + first read is lazy)
// N <= 1000 runs eleven rounds, N <= 10000 five and larger N three (ours
// and the peer's taking turns, the one that goes first alternating) and
// prints the medians. A round at N = 1000 lasts tens of milliseconds, so a
// few slow syncs move it far: more rounds steady its median. At N = 100000 a
// single round's figures swing by a third between runs (the peer's cold
// reads from 26k to 55k reads/s), so three rounds, about 12 s each.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const native = require('../..');
const { version: peerVersion, seal, unseal, openPeer, signalTable } = require('./peer');

const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const READS = 10000;
const sizes = process.argv
  .slice(2)
  .map(Number)
  .filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 10000, 100000);

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const fmt = (n) => (n >= 1000 ? `${(n / 1000).toFixed(1)}k` : n.toFixed(0));

function records(n) {
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = crypto.randomBytes(RECORD_BYTES);
  return out;
}
const accountOf = (i) => `acct-${i % ACCOUNTS}`;
const peerOf = (i) => `peer-${i}`;

function shuffledSample(n, k) {
  const idx = Array.from({ length: n }, (_, i) => i);
  for (let i = n - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [idx[i], idx[j]] = [idx[j], idx[i]];
  }
  return idx.slice(0, Math.min(k, n));
}

// ---- ours ----

function benchOurs(dir, recs, sample) {
  const p = path.join(dir, 'ours.db');
  const h = native.openSessionStore(p, 'bench passphrase');
  for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);

  const t0 = now();
  for (let i = 0; i < recs.length; i++)
    native.sessionPutSignal(h, accountOf(i), peerOf(i), recs[i]);
  const t1 = now();
  let written = 0;
  for (let a = 0; a < ACCOUNTS; a++) written += native.sessionFlushAccount(h, `acct-${a}`);
  const t2 = now();
  native.closeSessionStore(h);
  const t3 = now();
  if (written !== recs.length) throw new Error(`ours wrote ${written} of ${recs.length}`);

  const r0 = now();
  const h2 = native.openSessionStore(p, 'bench passphrase');
  const r1 = now();
  for (const i of sample) {
    const got = native.sessionGetSignal(h2, accountOf(i), peerOf(i));
    if (!got || !got.equals(recs[i])) throw new Error(`ours read back a wrong record ${i}`);
  }
  const r2 = now();
  native.closeSessionStore(h2);
  return {
    put: t1 - t0,
    flush: t2 - t1,
    checkpoint: t3 - t2,
    reopen: r1 - r0,
    reads: r2 - r1,
  };
}

// Puts into a store opened with a large entry limit: the cache's victim
// search must not make them quadratic once flushed entries fill it.
function benchLargeCachePuts(dir, recs) {
  const h = native.openSessionStore(path.join(dir, 'large.db'), 'p', 100000, 0x7fffffff);
  native.sessionCreate(h, 'acct-0', 'ident-0');
  const half = recs.length >> 1;
  for (let i = 0; i < half; i++) native.sessionPutSignal(h, 'acct-0', peerOf(i), recs[i]);
  native.sessionFlushAccount(h, 'acct-0'); // the first half is now clean and evictable
  const t0 = now();
  for (let i = half; i < recs.length; i++) native.sessionPutSignal(h, 'acct-0', peerOf(i), recs[i]);
  const t1 = now();
  native.closeSessionStore(h);
  return (recs.length - half) / ((t1 - t0) / 1000);
}

// ---- better-sqlite3 ----

function benchPeer(dir, recs, sample) {
  const p = path.join(dir, 'peer.db');
  let db = openPeer(p);
  const { del, ins } = signalTable(db);

  // The same write-back shape: records held in memory per account, then one
  // transaction per account that deletes and inserts each sealed record.
  const t0 = now();
  const pending = Array.from({ length: ACCOUNTS }, () => []);
  for (let i = 0; i < recs.length; i++) pending[i % ACCOUNTS].push(i);
  const t1 = now();
  for (let a = 0; a < ACCOUNTS; a++) {
    const account = `acct-${a}`;
    const ts = Date.now();
    db.transaction(() => {
      for (const i of pending[a]) {
        del.run(account, peerOf(i));
        ins.run(account, peerOf(i), seal(account, recs[i]), 1, ts);
      }
    })();
  }
  const t2 = now();
  db.pragma('wal_checkpoint(TRUNCATE)');
  const t3 = now();
  db.close();

  const r0 = now();
  db = openPeer(p);
  const sel = db.prepare(
    'SELECT encrypted_session, version FROM signal_sessions WHERE account_id = ? AND peer_id = ?',
  );
  const first = sel.get(accountOf(sample[0]), peerOf(sample[0]));
  const r1 = now();
  if (!first) throw new Error('peer lost a record');
  for (const i of sample) {
    const row = sel.get(accountOf(i), peerOf(i));
    const plain = unseal(accountOf(i), row.encrypted_session);
    if (!plain.equals(recs[i])) throw new Error(`peer read back a wrong record ${i}`);
  }
  const r2 = now();
  db.close();
  return { put: t1 - t0, flush: t2 - t1, checkpoint: t3 - t2, reopen: r1 - r0, reads: r2 - r1 };
}

// ---- run ----

console.log(
  `session store vs better-sqlite3 ${peerVersion}, ` +
    `${RECORD_BYTES}-byte records, ${ACCOUNTS} accounts, node ${process.version}`,
);
const perRecordFlush = [];
// Disk sync latency varies from run to run, so the smaller sizes run a few
// rounds (ours and the peer's taking turns, each in a fresh directory) and
// every figure is the median of its rounds.
const roundsFor = (n) => (n <= 1000 ? 11 : n <= 10000 ? 5 : 3);
const median = (xs) => {
  const v = [...xs].sort((x, y) => x - y);
  return v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const medianOf = (runs) =>
  Object.fromEntries(Object.keys(runs[0]).map((k) => [k, median(runs.map((r) => r[k]))]));
for (const n of sizes) {
  const recs = records(n);
  const sample = shuffledSample(n, READS);
  const oursRuns = [],
    peerRuns = [],
    largeRuns = [];
  for (let round = 0; round < roundsFor(n); round++) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'session-bench-'));
    try {
      // Which side goes first alternates, so that neither always runs while
      // the other's writes are still being flushed by the system.
      if (round % 2 === 0) {
        oursRuns.push(benchOurs(dir, recs, sample));
        peerRuns.push(benchPeer(dir, recs, sample));
      } else {
        peerRuns.push(benchPeer(dir, recs, sample));
        oursRuns.push(benchOurs(dir, recs, sample));
      }
      largeRuns.push({ rate: benchLargeCachePuts(dir, recs) });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  const rate = (count, ms) => count / (ms / 1000);
  const ours = medianOf(oursRuns);
  const peer = medianOf(peerRuns);
  const largePuts = median(largeRuns.map((r) => r.rate));
  const wOurs = median(oursRuns.map((r) => rate(n, r.put + r.flush)));
  const wPeer = median(peerRuns.map((r) => rate(n, r.put + r.flush)));
  const rOurs = median(oursRuns.map((r) => rate(sample.length, r.reads)));
  const rPeer = median(peerRuns.map((r) => rate(sample.length, r.reads)));
  const ratios = oursRuns.map(
    (r, i) => rate(n, r.put + r.flush) / rate(n, peerRuns[i].put + peerRuns[i].flush),
  );
  perRecordFlush.push([n, (ours.flush * 1000) / n]);
  console.log(`\nN = ${n}  (median of ${oursRuns.length} round${oursRuns.length > 1 ? 's' : ''})`);
  console.log(
    `  write-back   ours ${fmt(wOurs)} records/s (put ${ours.put.toFixed(1)} ms, flush ${ours.flush.toFixed(1)} ms, ` +
      `${((ours.flush * 1000) / n).toFixed(2)} us/record)   better-sqlite3 ${fmt(wPeer)} records/s   ratio ${(wOurs / wPeer).toFixed(2)}x` +
      (ratios.length > 1
        ? `  (per round ${Math.min(...ratios).toFixed(2)}x to ${Math.max(...ratios).toFixed(2)}x)`
        : ''),
  );
  // The automatic checkpoint finishes on a helper thread that the close
  // waits for, so the whole of put, flush and checkpoint is shown too.
  const whole = (r) => r.put + r.flush + r.checkpoint;
  console.log(
    `  checkpoint   ours closeSessionStore ${ours.checkpoint.toFixed(1)} ms   better-sqlite3 wal_checkpoint ${peer.checkpoint.toFixed(1)} ms` +
      `   (put + flush + checkpoint: ours ${median(oursRuns.map(whole)).toFixed(1)} ms, better-sqlite3 ${median(peerRuns.map(whole)).toFixed(1)} ms)`,
  );
  const readRatios = oursRuns.map(
    (r, i) => rate(sample.length, r.reads) / rate(sample.length, peerRuns[i].reads),
  );
  console.log(
    `  cold reads   ours ${fmt(rOurs)} reads/s   better-sqlite3 ${fmt(rPeer)} reads/s   ratio ${(rOurs / rPeer).toFixed(2)}x  (${sample.length} keys)` +
      (readRatios.length > 1
        ? `  (per round ${Math.min(...readRatios).toFixed(2)}x to ${Math.max(...readRatios).toFixed(2)}x)`
        : ''),
  );
  console.log(
    `  puts         ours with maxCacheEntries 100000: ${fmt(largePuts)} puts/s (default settings: ${fmt(n / (ours.put / 1000))} puts/s)`,
  );
  console.log(
    `  reopen       ours ${ours.reopen.toFixed(1)} ms   better-sqlite3 open + first read ${peer.reopen.toFixed(2)} ms`,
  );
}
if (perRecordFlush.length > 1) {
  const [n0, c0] = perRecordFlush[0];
  const [n1, c1] = perRecordFlush[perRecordFlush.length - 1];
  console.log(`\nflush cost per record grows ${(c1 / c0).toFixed(2)}x from N = ${n0} to N = ${n1}`);
}

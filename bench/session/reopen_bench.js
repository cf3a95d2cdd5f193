'use strict';
// What opening a store costs: after a clean close, and after a crash that
// leaves the longest log the automatic checkpoint allows (its threshold is
// 1.5 x the snapshot, so the log is replayed at open).
//
//   node bench/session/reopen_bench.js [N ...]      (default: 100000)
//
// Per N: a child process builds a store of N 1 KB records over 10 accounts,
// closes it (the clean copy), opens it again and replaces 100 records per
// round and flush until the log is within one round of the threshold; then
// it is killed with SIGKILL. The parent times openSessionStore on each and
// checks that every record of the last acknowledged round reads back.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fork } = require('node:child_process');
const native = require('../..');

const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const BATCH = 100;
const RATIO = 1.5; // the automatic checkpoint's threshold over the snapshot
const PASS = 'bench passphrase';

const accountOf = (i) => `acct-${i % ACCOUNTS}`;
const peerOf = (i) => `peer-${i}`;
const recordOf = (i, round) => {
  const b = Buffer.alloc(RECORD_BYTES, i & 0xff);
  b.writeUInt32LE(i, 0);
  b.writeUInt32LE(round, 4);
  return b;
};
const snapshotLength = (file) => {
  const fd = fs.openSync(file, 'r');
  try {
    const b = Buffer.alloc(4);
    fs.readSync(fd, b, 0, 4, 4096 + 12);
    return b.readUInt32LE(0);
  } finally {
    fs.closeSync(fd);
  }
};
const walSize = (file) => {
  try {
    return fs.statSync(`${file}.wal`).size;
  } catch (_) {
    return 0;
  }
};

function child(dir, n) {
  const file = path.join(dir, 'store.db');
  let h = native.openSessionStore(file, PASS);
  for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
  for (let i = 0; i < n; i++) native.sessionPutSignal(h, accountOf(i), peerOf(i), recordOf(i, 0));
  native.sessionFlushAll(h);
  native.closeSessionStore(h);
  for (const f of ['store.db', 'store.db.wal'])
    fs.copyFileSync(path.join(dir, f), path.join(dir, `clean-${f}`));

  h = native.openSessionStore(file, PASS);
  const threshold = RATIO * snapshotLength(file);
  let round = 0,
    perRound = 0,
    last = 0;
  // A round's log is the log's growth; stop one round (and a margin) short
  // of the threshold, so that the last round did not checkpoint.
  for (;;) {
    round++;
    const a = round % ACCOUNTS;
    for (let k = 0; k < BATCH; k++) {
      const i = ((round * BATCH + k) * ACCOUNTS + a) % n;
      native.sessionPutSignal(h, accountOf(i), peerOf(i), recordOf(i, round));
    }
    native.sessionFlushAccount(h, `acct-${a}`);
    const size = walSize(file);
    if (size > last) perRound = Math.max(perRound, size - last);
    last = size;
    if (size + 2 * perRound >= threshold) break;
  }
  process.send({ round, log: last, threshold, snapshot: snapshotLength(file) });
  setInterval(() => {}, 1000); // wait for the kill
}

function timedOpen(file, n, check) {
  const t0 = process.hrtime.bigint();
  const h = native.openSessionStore(file, PASS);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  try {
    check(h);
  } finally {
    native.closeSessionStore(h);
  }
  return ms;
}

async function parent(sizes) {
  console.log(
    `reopen: ${RECORD_BYTES}-byte records over ${ACCOUNTS} accounts, node ${process.version}`,
  );
  for (const n of sizes) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'session-reopen-bench-'));
    try {
      const c = fork(__filename, ['--child', dir, String(n)]);
      const info = await new Promise((resolve, reject) => {
        c.on('message', resolve);
        c.on('exit', (code) => reject(new Error(`child exited with ${code}`)));
      });
      c.removeAllListeners('exit');
      const gone = new Promise((resolve) => c.on('exit', resolve));
      c.kill('SIGKILL');
      await gone;

      const clean = timedOpen(path.join(dir, 'clean-store.db'), n, (h) => {
        if (!native.sessionGetSignal(h, accountOf(n - 1), peerOf(n - 1)))
          throw new Error('clean store lost a record');
      });
      const logBytes = walSize(path.join(dir, 'store.db'));
      const crashed = timedOpen(path.join(dir, 'store.db'), n, (h) => {
        const r = info.round,
          a = r % ACCOUNTS;
        for (let k = 0; k < BATCH; k++) {
          const i = ((r * BATCH + k) * ACCOUNTS + a) % n;
          const got = native.sessionGetSignal(h, accountOf(i), peerOf(i));
          if (!got || !got.equals(recordOf(i, r)))
            throw new Error(`record ${i} of the last round is not as flushed`);
        }
      });
      console.log(
        `\nN = ${n}  (snapshot ${(info.snapshot / 1e6).toFixed(1)} MB, ` +
          `threshold ${(info.threshold / 1e6).toFixed(1)} MB)`,
      );
      console.log(`  open after a clean close        ${clean.toFixed(0)} ms`);
      console.log(
        `  open after a crash, ${(logBytes / 1e6).toFixed(1)} MB of log ` +
          `(${info.round} rounds of ${BATCH}) ${crashed.toFixed(0)} ms`,
      );
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]));
} else {
  const sizes = process.argv
    .slice(2)
    .map(Number)
    .filter((x) => x > 0);
  parent(sizes.length ? sizes : [100000]).catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

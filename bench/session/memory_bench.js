'use strict';
// What the store holds in memory: the resident size of a process that opens
// a store of N 1 KB records (sealed to 1052 bytes each, over 10 accounts),
// and its peak over the open and one checkpoint, beside better-sqlite3
// opening the same records.
//
//   node bench/session/memory_bench.js [N ...]      (default: 100000 300000)
//
// Each figure comes from a fresh child process, so that nothing another
// step allocated counts in it. Per N:
//   build     a child writes the N records (ours: put + flushAll + close;
//             the peer: the same rows, sealed alike, in one transaction)
//   ours      a child opens the store (open time, RSS after it), replaces
//             100 records, flushes and closes (the close checkpoints);
//             peak is the child's maximum RSS over all of it
//   peer      a child opens the peer's file and reads every record once
//             (its open reads nothing; the RSS after the full read is the
//             figure that compares with ours holding every record)
// "sealed" is N x 1052 bytes, the bytes of records the store holds; the
// baseline is a child's RSS before it opens anything (Node and the addon).
// N = 1000000 works too (it needs ~1.5 GB of disk and a few minutes).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { fork } = require('node:child_process');

const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const SEALED_BYTES = RECORD_BYTES + 28;
const PASS = 'bench passphrase';
const MB = 1024 * 1024;

const accountOf = (i) => `acct-${i % ACCOUNTS}`;
const peerOf = (i) => `peer-${i}`;
const recordOf = (i, round) => {
  const b = crypto.randomBytes(RECORD_BYTES);
  b.writeUInt32LE(i, 0);
  b.writeUInt32LE(round, 4);
  return b;
};
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const rss = () => process.memoryUsage().rss;
const maxRss = () => process.resourceUsage().maxRSS * 1024; // KiB -> bytes

const steps = {
  buildOurs(dir, n) {
    const native = require('../..');
    const h = native.openSessionStore(path.join(dir, 'ours.db'), PASS);
    for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
    for (let i = 0; i < n; i++) {
      native.sessionPutSignal(h, accountOf(i), peerOf(i), recordOf(i, 0));
      if (i % 10000 === 9999) native.sessionFlushAll(h);
    }
    native.sessionFlushAll(h);
    native.closeSessionStore(h);
    return {};
  },
  buildPeer(dir, n) {
    const { seal, openPeer, signalTable } = require('./peer');
    const db = openPeer(path.join(dir, 'peer.db'));
    const { ins } = signalTable(db);
    const batch = db.transaction((from, to) => {
      for (let i = from; i < to; i++)
        ins.run(accountOf(i), peerOf(i), seal(accountOf(i), recordOf(i, 0)), 1, Date.now());
    });
    for (let i = 0; i < n; i += 10000) batch(i, Math.min(n, i + 10000));
    db.pragma('wal_checkpoint(TRUNCATE)');
    db.close();
    return {};
  },
  ours(dir, n) {
    const native = require('../..');
    const base = rss();
    const t0 = now();
    const h = native.openSessionStore(path.join(dir, 'ours.db'), PASS);
    const open = now() - t0;
    const afterOpen = rss();
    for (let k = 0; k < 100; k++) {
      const i = (k * 7919) % n;
      native.sessionPutSignal(h, accountOf(i), peerOf(i), recordOf(i, 1));
    }
    native.sessionFlushAll(h);
    const t1 = now();
    native.closeSessionStore(h);
    const close = now() - t1;
    return { base, open, afterOpen, close, peak: maxRss() };
  },
  peer(dir, n) {
    const { openPeer } = require('./peer');
    const base = rss();
    const t0 = now();
    const db = openPeer(path.join(dir, 'peer.db'));
    const get = db.prepare(
      'SELECT encrypted_session FROM signal_sessions WHERE account_id = ? AND peer_id = ?',
    );
    get.get(accountOf(0), peerOf(0));
    const open = now() - t0;
    const afterOpen = rss();
    let bytes = 0;
    for (const row of db
      .prepare('SELECT account_id, encrypted_session FROM signal_sessions')
      .iterate())
      bytes += row.encrypted_session.length;
    const afterRead = rss();
    db.close();
    if (bytes !== n * SEALED_BYTES) throw new Error(`peer read ${bytes} bytes`);
    return { base, open, afterOpen, afterRead, peak: maxRss() };
  },
};

function inChild(step, dir, n) {
  return new Promise((resolve, reject) => {
    const c = fork(__filename, ['--child', step, dir, String(n)], {
      execArgv: ['--max-old-space-size=8192'],
    });
    let got = null;
    c.on('message', (m) => (got = m));
    c.on('error', reject);
    c.on('exit', (code) =>
      code === 0 && got ? resolve(got) : reject(new Error(`${step} exited ${code}`)),
    );
  });
}

const mb = (b) => `${(b / MB).toFixed(0)} MB`;

async function main() {
  const sizes = process.argv
    .slice(2)
    .map(Number)
    .filter((x) => x > 0);
  if (sizes.length === 0) sizes.push(100000, 300000);
  console.log(
    `better-sqlite3 ${require('./peer').version}; 1 KB records sealed to ${SEALED_BYTES} bytes, ${ACCOUNTS} accounts`,
  );
  for (const n of sizes) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'memory-bench-'));
    try {
      await inChild('buildOurs', dir, n);
      await inChild('buildPeer', dir, n);
      const ours = await inChild('ours', dir, n);
      const peer = await inChild('peer', dir, n);
      const sealed = n * SEALED_BYTES;
      const fileMb = (f) => mb(fs.statSync(path.join(dir, f)).size);
      console.log(
        `\nN = ${n}: sealed ${mb(sealed)}; page file ${fileMb('ours.db')}, peer file ${fileMb('peer.db')}`,
      );
      console.log(
        `  targets: RSS after reopen <= ${mb(1.6 * sealed + 60 * MB)}, peak <= ${mb(2.2 * sealed + 60 * MB)}`,
      );
      console.log(
        `  ours  open ${ours.open.toFixed(0)} ms, RSS before ${mb(ours.base)}, after reopen ${mb(ours.afterOpen)}` +
          ` (${((ours.afterOpen - ours.base) / sealed).toFixed(2)} x sealed over the baseline),` +
          ` peak over open + checkpoint ${mb(ours.peak)}; close (checkpoint) ${ours.close.toFixed(0)} ms`,
      );
      console.log(
        `  peer  open + first read ${peer.open.toFixed(1)} ms, RSS before ${mb(peer.base)}, after open ${mb(peer.afterOpen)},` +
          ` after reading every record ${mb(peer.afterRead)}, peak ${mb(peer.peak)}`,
      );
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
}

if (process.argv[2] === '--child') {
  const [, , , step, dir, n] = process.argv;
  const r = steps[step](dir, Number(n));
  if (process.send) process.send(r, () => process.exit(0));
  else console.log(JSON.stringify(r));
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

'use strict';
// The store on a PostgreSQL server beside the file store and better-sqlite3,
// in the same run, on this machine: the server is a private PostgreSQL 15
// started by the test harness (test/pg/server.js) on a Unix socket, with its
// default durability (fsync and synchronous_commit on), like the file store
// (log forced at every commit) and the peer (WAL, synchronous=FULL).
//
//   node bench/session/pg_bench.js [N]     (default 10000)
//
// Figures:
//   write-back  one process: put N 1 KB records over 10 accounts, then flush
//               each account; records/s over put + flush
//   cold reads  after reopening, 2000 random distinct keys read and unsealed
//   round trips per account flush (server store: from its metrics)
//   4 processes 25 accounts each, N/4 records per process, all at once;
//               records/s over the wall time from the common start to the
//               last process done. The server store: one database shared by
//               the four; the file store: one store per process (a file
//               store belongs to one process); the peer: one database file
//               shared by the four (busy_timeout 10 s).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const native = require('../..');
const { version: peerVersion, seal, unseal, openPeer, signalTable } = require('./peer');

const RECORD_BYTES = 1024;
const COLD_READS = 2000;

function recordsFor(n, accounts, prefix = '') {
  const recs = [];
  for (let i = 0; i < n; i++)
    recs.push({
      account: `${prefix}acct-${i % accounts}`,
      peer: `peer-${i}`,
      bytes: crypto.randomBytes(RECORD_BYTES),
    });
  return recs;
}

// Writes `recs` through a store: every put, then a flush per account.
function writeStore(h, recs, accounts) {
  for (const a of accounts) native.sessionCreate(h, a, `id-${a}`);
  const t0 = process.hrtime.bigint();
  for (const r of recs) native.sessionPutSignal(h, r.account, r.peer, r.bytes);
  for (const a of accounts) native.sessionFlushAccount(h, a);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

function writePeer(db, recs, accounts) {
  const { del, ins } = signalTable(db);
  db.pragma('busy_timeout = 10000');
  const byAccount = new Map(accounts.map((a) => [a, []]));
  const t0 = process.hrtime.bigint();
  for (const r of recs) byAccount.get(r.account).push(r); // the peer's "cache"
  const write = db.transaction((items) => {
    const ts = Date.now();
    for (const r of items) {
      del.run(r.account, r.peer);
      ins.run(r.account, r.peer, seal(r.account, r.bytes), 1, ts);
    }
  });
  for (const a of accounts) write(byAccount.get(a));
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

function sample(recs, k) {
  const idx = new Set();
  while (idx.size < Math.min(k, recs.length)) idx.add(Math.floor(Math.random() * recs.length));
  return [...idx].map((i) => recs[i]);
}

function coldStore(target, recs) {
  const h = native.openSessionStore(target, 'bench passphrase');
  const keys = sample(recs, COLD_READS);
  const t0 = process.hrtime.bigint();
  for (const r of keys) if (!native.sessionGetSignal(h, r.account, r.peer)) throw new Error('lost');
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  native.closeSessionStore(h);
  return keys.length / s;
}

function coldPeer(file, recs) {
  const db = openPeer(file);
  const get = db.prepare(
    'SELECT encrypted_session FROM signal_sessions WHERE account_id = ? AND peer_id = ?',
  );
  const keys = sample(recs, COLD_READS);
  const t0 = process.hrtime.bigint();
  for (const r of keys) unseal(r.account, get.get(r.account, r.peer).encrypted_session);
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  db.close();
  return keys.length / s;
}

// One of the four processes: waits for "go", writes, reports its end time.
async function worker(kind, target, index, n) {
  const accounts = Array.from({ length: 25 }, (_, i) => `w${index}-acct-${i}`);
  const recs = recordsFor(n, 25, `w${index}-`);
  process.stdout.write('ready\n');
  await new Promise((r) => process.stdin.once('data', r));
  if (kind === 'peer') {
    const db = openPeer(target);
    writePeer(db, recs, accounts);
    db.close();
  } else {
    const h = native.openSessionStore(target, 'bench passphrase');
    writeStore(h, recs, accounts);
    native.closeSessionStore(h);
  }
  process.stdout.write(`done ${Date.now()}\n`);
  process.exit(0);
}

async function fourProcesses(kind, targetFor, n) {
  const kids = [];
  for (let i = 0; i < 4; i++) {
    const c = spawn(
      process.execPath,
      [__filename, '--worker', kind, targetFor(i), String(i), String(n)],
      {
        stdio: ['pipe', 'pipe', 'inherit'],
      },
    );
    let out = '';
    const ready = new Promise((r) =>
      c.stdout.on('data', (d) => ((out += d), out.includes('ready') && r())),
    );
    const done = new Promise((r) => c.on('exit', () => r(Number(/done (\d+)/.exec(out)[1]))));
    kids.push({ c, ready, done });
  }
  await Promise.all(kids.map((k) => k.ready));
  const start = Date.now();
  for (const k of kids) k.c.stdin.write('go\n');
  const ends = await Promise.all(kids.map((k) => k.done));
  return (4 * n) / ((Math.max(...ends) - start) / 1000);
}

async function main() {
  const n = Number(process.argv[2] || 10000);
  const { startServer } = require('../../test/pg/server');
  const server = startServer();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pg-bench-'));
  try {
    const accounts = Array.from({ length: 10 }, (_, i) => `acct-${i}`);
    const recs = recordsFor(n, 10);
    const rows = [];

    const url = server.createDatabase('bench1');
    let h = native.openSessionStore(url, 'bench passphrase');
    native.sessionCreate(h, 'probe', 'probe');
    native.sessionPutSignal(h, 'probe', 'x', Buffer.alloc(10));
    const rt1 = JSON.parse(native.sessionMetrics(h)).round_trips;
    native.sessionFlushAccount(h, 'probe');
    const perFlush = JSON.parse(native.sessionMetrics(h)).round_trips - rt1;
    native.sessionDestroy(h, 'probe');
    const serverWrite = n / writeStore(h, recs, accounts);
    native.closeSessionStore(h);
    rows.push(['server store', serverWrite, coldStore(url, recs)]);

    const file = path.join(tmp, 'store', 'db');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    h = native.openSessionStore(file, 'bench passphrase');
    const fileWrite = n / writeStore(h, recs, accounts);
    native.closeSessionStore(h);
    rows.push(['file store', fileWrite, coldStore(file, recs)]);

    const peerFile = path.join(tmp, 'peer.db');
    const db = openPeer(peerFile);
    const peerWrite = n / writePeer(db, recs, accounts);
    db.close();
    rows.push([`better-sqlite3 ${peerVersion}`, peerWrite, coldPeer(peerFile, recs)]);

    const url4 = server.createDatabase('bench4');
    // The schema first, so the four do not race to create it.
    native.closeSessionStore(native.openSessionStore(url4, 'bench passphrase'));
    const four = [
      await fourProcesses('store', () => url4, n / 4),
      await fourProcesses(
        'store',
        (i) => {
          const p = path.join(tmp, `four-${i}`, 'db');
          fs.mkdirSync(path.dirname(p), { recursive: true });
          return p;
        },
        n / 4,
      ),
      await fourProcesses('peer', () => path.join(tmp, 'peer4.db'), n / 4),
    ];

    const fmt = (v) => Math.round(v).toLocaleString('en-US');
    console.log(
      `N = ${n} records of ${RECORD_BYTES} bytes, 10 accounts (one process); 4 x 25 accounts x ${n / 4} records`,
    );
    console.log('| store | write-back records/s | cold reads/s | 4 processes records/s |');
    console.log('|---|---:|---:|---:|');
    rows.forEach((r, i) =>
      console.log(`| ${r[0]} | ${fmt(r[1])} | ${fmt(r[2])} | ${fmt(four[i])} |`),
    );
    console.log(
      `server store: ${perFlush} round trip(s) per account flush (BEGIN, the records and COMMIT in one pipeline)`,
    );
  } finally {
    server.destroy();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--worker') {
  const [, , , kind, target, index, n] = process.argv;
  worker(kind, target, Number(index), Number(n)).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

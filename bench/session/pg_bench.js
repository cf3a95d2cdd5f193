'use strict';
// The store on a PostgreSQL server beside a hand-written node-postgres
// adapter (./pg_peer.js), on a private PostgreSQL 15 of this machine started
// by the test harness (test/pg/server.js) on a Unix socket, with its default
// durability (fsync and synchronous_commit on).
//
//   node bench/session/pg_bench.js [N ...] [--runs R]   (default 10000 100000, 5 runs)
//
// Each run, for each N, on a fresh database for each side (store and peer
// alternate which goes first):
//   write-back   put N records of 1 KB over 10 accounts, then flush each
//                account; records/s over puts and flushes
//   steady       rounds of 100 puts over random keys of those records, then a
//                flush of every account; records/s over 50 rounds
//   cold reads   a new handle (an empty cache) reads 5000 random distinct
//                keys, unsealed; reads/s
// Printed: the median of the runs and their range (min-max), the ratio of
// the medians (store / peer), and the store's round trips per account flush.
const crypto = require('node:crypto');
const native = require('../..');
const { PgAdapter, version: pgVersion } = require('./pg_peer');

const RECORD_BYTES = 1024;
const ACCOUNTS = 10;
const COLD_READS = 5000;
const STEADY_ROUNDS = 50;
const STEADY_PUTS = 100;
const PASS = 'bench passphrase';

function records(n) {
  const recs = [];
  for (let i = 0; i < n; i++)
    recs.push({
      account: `acct-${i % ACCOUNTS}`,
      peer: `peer-${i}`,
      bytes: crypto.randomBytes(RECORD_BYTES),
    });
  return recs;
}
const accounts = Array.from({ length: ACCOUNTS }, (_, i) => `acct-${i}`);
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
function sample(recs, k) {
  const idx = new Set();
  while (idx.size < Math.min(k, recs.length)) idx.add(Math.floor(Math.random() * recs.length));
  return [...idx].map((i) => recs[i]);
}
function steadyPlan(recs) {
  return Array.from({ length: STEADY_ROUNDS }, () =>
    Array.from({ length: STEADY_PUTS }, () => {
      const r = recs[Math.floor(Math.random() * recs.length)];
      return { ...r, bytes: crypto.randomBytes(RECORD_BYTES) };
    }),
  );
}

async function runStore(url, recs, plan, keys) {
  const h = native.openSessionStore(url, PASS);
  for (const a of accounts) native.sessionCreate(h, a, `id-${a}`);
  let t0 = process.hrtime.bigint();
  for (const r of recs) native.sessionPutSignal(h, r.account, r.peer, r.bytes);
  for (const a of accounts) await native.sessionFlushAccountAsync(h, a);
  const write = recs.length / seconds(t0);
  native.sessionPutSignal(h, 'acct-0', 'peer-0', recs[0].bytes);
  const rt = JSON.parse(native.sessionMetrics(h)).round_trips;
  native.sessionFlushAccount(h, 'acct-0');
  const perFlush = JSON.parse(native.sessionMetrics(h)).round_trips - rt;
  t0 = process.hrtime.bigint();
  for (const round of plan) {
    for (const r of round) native.sessionPutSignal(h, r.account, r.peer, r.bytes);
    await native.sessionFlushAllAsync(h);
  }
  const steady = (STEADY_ROUNDS * STEADY_PUTS) / seconds(t0);
  native.closeSessionStore(h);
  const c = native.openSessionStore(url, PASS);
  t0 = process.hrtime.bigint();
  for (const r of keys) if (!native.sessionGetSignal(c, r.account, r.peer)) throw new Error('lost');
  const cold = keys.length / seconds(t0);
  native.closeSessionStore(c);
  return { write, steady, cold, perFlush };
}

async function runPeer(server, db, recs, plan, keys) {
  const p = await PgAdapter.open(server, db);
  let t0 = process.hrtime.bigint();
  for (const r of recs) p.put(r.account, r.peer, r.bytes);
  for (const a of accounts) await p.flushAccount(a);
  const write = recs.length / seconds(t0);
  t0 = process.hrtime.bigint();
  for (const round of plan) {
    for (const r of round) p.put(r.account, r.peer, r.bytes);
    await p.flushAll();
  }
  const steady = (STEADY_ROUNDS * STEADY_PUTS) / seconds(t0);
  await p.close();
  const c = await PgAdapter.open(server, db);
  t0 = process.hrtime.bigint();
  for (const r of keys) if (!(await c.get(r.account, r.peer))) throw new Error('lost');
  const cold = keys.length / seconds(t0);
  await c.close();
  return { write, steady, cold };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const args = process.argv.slice(2);
  const at = args.indexOf('--runs');
  const runs = at >= 0 ? Number(args.splice(at, 2)[1]) : 5;
  const sizes = args.length ? args.map(Number) : [10000, 100000];
  const { startServer } = require('../../test/pg/server');
  const server = startServer();
  let dbs = 0;
  try {
    for (const n of sizes) {
      const got = { store: [], peer: [] };
      let perFlush = 0;
      for (let run = 0; run < runs; run++) {
        const recs = records(n);
        const plan = steadyPlan(recs);
        const keys = sample(recs, COLD_READS);
        const order = run % 2 ? ['peer', 'store'] : ['store', 'peer'];
        for (const side of order) {
          const db = `bench_${++dbs}`;
          const url = server.createDatabase(db);
          if (side === 'store') {
            const r = await runStore(url, recs, plan, keys);
            perFlush = r.perFlush;
            got.store.push(r);
          } else {
            got.peer.push(await runPeer(server, db, recs, plan, keys));
          }
          server.psql(`DROP DATABASE "${db}"`);
        }
      }
      const fmt = (v) => Math.round(v).toLocaleString('en-US');
      console.log(
        `\nN = ${n} records of ${RECORD_BYTES} bytes over ${ACCOUNTS} accounts, ${runs} runs (median, min-max)`,
      );
      console.log(`| | server store | node-postgres ${pgVersion} adapter | store / adapter |`);
      console.log('|---|---:|---:|---:|');
      for (const [what, key] of [
        ['write-back records/s', 'write'],
        [`steady rounds (${STEADY_PUTS} puts, flush) records/s`, 'steady'],
        ['cold reads/s', 'cold'],
      ]) {
        const s = got.store.map((r) => r[key]);
        const p = got.peer.map((r) => r[key]);
        const range = (xs) => `${fmt(Math.min(...xs))}-${fmt(Math.max(...xs))}`;
        const ratios = got.store.map((r, i) => r[key] / got.peer[i][key]);
        console.log(
          `| ${what} | ${fmt(median(s))} (${range(s)}) | ${fmt(median(p))} (${range(p)}) | ` +
            `${(median(s) / median(p)).toFixed(2)}x (runs ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}) |`,
        );
      }
      console.log(`server store: ${perFlush} round trip(s) per account flush`);
    }
  } finally {
    server.destroy();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

'use strict';
// sessionBackupAsync of a running store: its throughput, and what the host's
// flushes wait meanwhile.
//
//   node bench/session/backup_bench.js [N] [runs]   (default 100000 5)
//
// A store of N records of 1 KB over 10 accounts, flushed. The host then
// flushes throughout: rounds that replace 100 records of one account (the
// accounts in turn) and await sessionFlushAccountAsync, one after the
// other. Each run times the rounds for a while without a backup (the
// baseline), then calls sessionBackupAsync to a fresh destination and times
// the rounds that run while it is under way. Per run: the backup's time,
// MB/s (bytes of the copy) and records/s (rows copied), its spells under
// the database lock and the longest of them (as the backup reports them:
// the longest a flush waited for it), and the flush rounds' median, p99 and
// longest time, baseline and during the backup. A flush round's time is
// its own work (the log's sync mostly) plus any wait for a spell, and also
// what the backup's writing costs the disk and the processors meanwhile.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const native = require('../..');

const N = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 100000;
const RUNS = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 5;
const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const ROUND = 100;
const BASELINE_MS = 1500;
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const f1 = (x) => x.toFixed(1);

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'backup-bench-'));
  try {
    const h = native.openSessionStore(path.join(dir, 'store.db'), 'bench', 4 * N, 0x7fffffff);
    for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
    const body = crypto.randomBytes(RECORD_BYTES);
    for (let i = 0; i < N; i++)
      native.sessionPutSignal(h, `acct-${i % ACCOUNTS}`, `peer-${i}`, body);
    await native.sessionFlushAllAsync(h);

    // Flush rounds until stop() says so; the time of each.
    let round = 0;
    const flushing = (stop) =>
      (async () => {
        const times = [];
        while (!stop()) {
          const a = round % ACCOUNTS;
          for (let k = 0; k < ROUND; k++) {
            const i = (round * ROUND + k) % N;
            native.sessionPutSignal(h, `acct-${a}`, `peer-${i - (i % ACCOUNTS) + a}`, body);
          }
          round++;
          const t0 = now();
          await native.sessionFlushAccountAsync(h, `acct-${a}`);
          times.push(now() - t0);
        }
        return times;
      })();

    const rows = [];
    for (let run = 0; run < RUNS; run++) {
      const until = now() + BASELINE_MS;
      const base = await flushing(() => now() >= until);
      let done = false;
      const during = flushing(() => done);
      const t0 = now();
      const stats = JSON.parse(
        await native.sessionBackupAsync(h, path.join(dir, `backup-${run}.db`)),
      );
      const ms = now() - t0;
      done = true;
      const times = await during;
      fs.rmSync(path.join(dir, `backup-${run}.db`));
      fs.rmSync(path.join(dir, `backup-${run}.db.wal`), { force: true });
      rows.push({
        ms,
        mbps: stats.bytes / 1e6 / (ms / 1000),
        rps: stats.rows / (ms / 1000),
        mb: stats.bytes / 1e6,
        spells: stats.spells,
        spell: stats.longest_spell_us / 1000,
        base: {
          med: median(base),
          p99: quantile(base, 0.99),
          max: Math.max(...base),
          n: base.length,
        },
        dur: {
          med: median(times),
          p99: quantile(times, 0.99),
          max: Math.max(...times),
          n: times.length,
        },
      });
    }
    native.closeSessionStore(h);

    console.log(
      `backup of a store of ${N} records of ${RECORD_BYTES} B, flush rounds of ${ROUND} records throughout`,
    );
    console.log(
      'run  backup ms  MB  MB/s  records/s  spells  longest spell ms | ' +
        'flush ms baseline med/p99/max (n) | during backup med/p99/max (n)',
    );
    rows.forEach((r, i) =>
      console.log(
        `${i}  ${f1(r.ms)}  ${f1(r.mb)}  ${f1(r.mbps)}  ${Math.round(r.rps)}  ${r.spells}  ` +
          `${r.spell.toFixed(3)} | ` +
          `${f1(r.base.med)}/${f1(r.base.p99)}/${f1(r.base.max)} (${r.base.n}) | ` +
          `${f1(r.dur.med)}/${f1(r.dur.p99)}/${f1(r.dur.max)} (${r.dur.n})`,
      ),
    );
    const pick = (f) => rows.map(f);
    const range = (xs) =>
      `median ${f1(median(xs))} (${f1(Math.min(...xs))}-${f1(Math.max(...xs))})`;
    console.log(`backup MB/s: ${range(pick((r) => r.mbps))}`);
    console.log(`backup records/s: ${range(pick((r) => r.rps))}`);
    const range3 = (xs) =>
      `median ${median(xs).toFixed(3)} (${Math.min(...xs).toFixed(3)}-${Math.max(...xs).toFixed(3)})`;
    console.log(`longest spell under the lock, ms: ${range3(pick((r) => r.spell))}`);
    console.log(`longest flush round during the backup, ms: ${range(pick((r) => r.dur.max))}`);
    console.log(`longest flush round without it, ms: ${range(pick((r) => r.base.max))}`);
    console.log(
      `median flush round during / without, ms: ${range(pick((r) => r.dur.med))} / ${range(pick((r) => r.base.med))}`,
    );
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

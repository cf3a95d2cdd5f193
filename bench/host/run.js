'use strict';
// Runs bench/host/host_bench.js on two builds, the runs of the two taking
// turns, and prints each figure's median and spread (lowest-highest) over
// the runs, before and after.
//
//   node bench/host/run.js [BEFORE_ADDON] [runs] [case]
//
// BEFORE_ADDON is the .node file of the build to compare with (default:
// /work/main/build/Release/vevod_native.node); "after" is the build index.js
// loads; `case` runs one case only (pool, flushgap, put or rate).
const path = require('node:path');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

const before = process.argv[2] || '/work/main/build/Release/vevod_native.node';
const RUNS = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 5;
if (!fs.existsSync(before)) throw new Error(`no build at ${before}`);
const only = process.argv[4];
const script = path.join(__dirname, 'host_bench.js');

const CASES = [
  {
    args: ['pool', '1'],
    figures: ['readAloneP99Ms', 'readDuringP99Ms', 'readDuringMedianMs', 'flushesMedianMs'],
  },
  {
    args: ['pool', '4'],
    figures: ['readAloneP99Ms', 'readDuringP99Ms', 'readDuringMedianMs', 'flushesMedianMs'],
  },
  { args: ['flushgap', '100000'], figures: ['callMs', 'maxGapMs', 'flushMs'] },
  { args: ['flushgap', '1000000'], figures: ['callMs', 'maxGapMs', 'flushMs'], runs: 3 },
  { args: ['put', '1000000'], figures: ['slowestUs', 'p999Us', 'putsPerSec'] },
  {
    args: ['rate'],
    figures: ['sequentialFlushesPerSec', 'sequentialEmptyPerSec', 'burstCallsPerSec'],
  },
];

function once(args, addon) {
  const env = { ...process.env };
  if (addon) env.VEVOD_NATIVE_ADDON = addon;
  else delete env.VEVOD_NATIVE_ADDON;
  const r = spawnSync(process.execPath, ['--expose-gc', script, ...args], {
    env,
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`${args.join(' ')}: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const fmt = (v) => (Math.abs(v) >= 100 ? Math.round(v).toString() : v.toFixed(2));
function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return `${fmt(s[s.length >> 1])} (${fmt(s[0])}-${fmt(s[s.length - 1])})`;
}

for (const c of CASES) {
  if (only && c.args[0] !== only) continue;
  const runs = c.runs || RUNS;
  const got = { before: [], after: [] };
  for (let i = 0; i < runs; i++) {
    const order = i % 2 ? ['after', 'before'] : ['before', 'after'];
    for (const which of order) got[which].push(once(c.args, which === 'before' ? before : null));
  }
  console.log(`${c.args.join(' ')} (${runs} runs each; median (lowest-highest))`);
  for (const f of c.figures)
    console.log(
      `  ${f.padEnd(26)} before ${summary(got.before.map((r) => r[f])).padEnd(28)} after ${summary(got.after.map((r) => r[f]))}`,
    );
}

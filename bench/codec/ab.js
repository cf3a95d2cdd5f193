'use strict';
// Two builds of the addon side by side in one process, on the codec
// exports' cases: for telling whether a change made any of them slower.
//   node bench/codec/ab.js OLD.node NEW.node [--rounds N] [--ms M]
// Prints per case the median ops/s of each build (interleaved rounds, the
// order alternating), the ratio new/old and the spread of the per-round
// ratios. Both builds must produce the same bytes and objects.
const assert = require('node:assert');
const path = require('node:path');
const { opt, measure, median, trees } = require('./harness');

const [oldPath, newPath] = process.argv.slice(2, 4).map((p) => path.resolve(p));
if (!oldPath || !newPath) {
  console.error('usage: node bench/codec/ab.js OLD.node NEW.node [--rounds N] [--ms M]');
  process.exit(2);
}
const ROUNDS = opt('--rounds', 9);
const MS = opt('--ms', 100);
const builds = { old: require(oldPath), new: require(newPath) };

const { message, iq } = trees;

function casesFor(n) {
  const out = {};
  for (const [name, node] of Object.entries({ message, iq })) {
    const wire = n.codecEncodeDirect(node, false);
    const packed = n.codecEncodeDirect(node, true);
    const json = n.codecDecodeNode(wire);
    const batch = Array(10).fill(node);
    const wires = Array(10).fill(wire);
    Object.assign(out, {
      [`${name} codecEncodeDirect`]: () => n.codecEncodeDirect(node, false),
      [`${name} codecEncodeDirect compressed`]: () => n.codecEncodeDirect(node, true),
      [`${name} codecDecodeDirect`]: () => n.codecDecodeDirect(wire),
      [`${name} codecDecodeDirect compressed`]: () => n.codecDecodeDirect(packed),
      [`${name} codecEncodeBatchDirect (10)`]: () => n.codecEncodeBatchDirect(batch, false),
      [`${name} codecDecodeBatchDirect (10)`]: () => n.codecDecodeBatchDirect(wires),
      [`${name} codecEncodeNode`]: () => n.codecEncodeNode(json, false),
      [`${name} codecDecodeNode`]: () => n.codecDecodeNode(wire),
    });
  }
  return out;
}

function main() {
  for (const node of [message, iq]) {
    assert.deepStrictEqual(
      builds.new.codecEncodeDirect(node, false),
      builds.old.codecEncodeDirect(node, false),
    );
    const wire = builds.old.codecEncodeDirect(node, false);
    assert.deepStrictEqual(builds.new.codecDecodeDirect(wire), builds.old.codecDecodeDirect(wire));
  }
  const cases = { old: casesFor(builds.old), new: casesFor(builds.new) };
  const names = Object.keys(cases.old);
  const samples = { old: {}, new: {} };
  for (const b of ['old', 'new'])
    for (const k of names) {
      measure(cases[b][k], MS / 2);
      samples[b][k] = [];
    }
  for (let r = 0; r < ROUNDS; r++) {
    for (const k of names) {
      const order = r % 2 === 0 ? ['old', 'new'] : ['new', 'old'];
      for (const b of order) samples[b][k].push(measure(cases[b][k], MS));
    }
  }
  const k = (v) => (v >= 1e4 ? `${(v / 1e3).toFixed(0)}k` : `${(v / 1e3).toFixed(2)}k`);
  console.log('| case | old ops/s | new ops/s | new/old | per-round new/old |');
  console.log('|---|---|---|---|---|');
  for (const name of names) {
    const o = median(samples.old[name]);
    const n = median(samples.new[name]);
    const ratios = samples.new[name].map((v, i) => v / samples.old[name][i]);
    console.log(
      `| ${name} | ${k(o)} | ${k(n)} | ${(n / o).toFixed(2)}x | ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)} |`,
    );
  }
  console.log(
    `\nmedian of ${ROUNDS} interleaved rounds of ~${MS} ms each; node ${process.version}`,
  );
}

main();

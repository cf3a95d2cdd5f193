'use strict';
// Benchmarks of the codec exports against the peers a host could use, all
// in this one process: a pure-JavaScript codec of the same wire format,
// v8.serialize/deserialize, msgpackr and JSON.stringify/parse.
//   node bench/codec/run.js [--rounds N] [--ms M]
// Prints, per tree and operation, the median ops/s over the rounds (each
// implementation is timed once per round, interleaved), MB/s of wire bytes
// and the ratio to the pure-JavaScript codec.
const v8 = require('node:v8');
const zlib = require('node:zlib');
const assert = require('node:assert');
const { Packr } = require('msgpackr');
const native = require('../..');
const js = require('./js_codec');

const { opt, measure: measureFor, median, trees } = require('./harness');

const ROUNDS = opt('--rounds', 7);
const MS = opt('--ms', 150);
const BATCH = 10;

const packr = new Packr();
const inflate1 = (p) => zlib.inflateSync(p);
const deflate1 = (p) => zlib.deflateSync(p, { level: 1 });

function jsEncodeCompressed(node) {
  const plain = js.encodeObject(node);
  return Buffer.concat([Buffer.from([2]), deflate1(plain.subarray(1))]);
}

// ops/s of fn over about MS milliseconds.
const measure = (fn) => measureFor(fn, MS);

function groupsFor(name, node) {
  const wire = native.codecEncodeDirect(node, false);
  const packed = native.codecEncodeDirect(node, true);
  const json = native.codecDecodeNode(wire);
  const v8buf = v8.serialize(node);
  const mp = packr.pack(node);
  const jsonText = JSON.stringify(node);
  const batch = Array(BATCH).fill(node);
  const wires = Array(BATCH).fill(wire);
  const batchJson = native.codecDecodeBatch(wires);

  // The peers must agree with the exports before they are timed.
  assert.deepStrictEqual(js.encodeObject(node), wire);
  assert.deepStrictEqual(native.codecDecodeDirect(wire), js.decodeObject(wire));
  assert.deepStrictEqual(js.encodeJsonForm(JSON.parse(json)), wire);
  assert.strictEqual(JSON.stringify(js.decodeJsonForm(wire)), json);
  assert.deepStrictEqual(
    js.decodeObject(jsEncodeCompressed(node), inflate1),
    js.decodeObject(wire),
  );
  assert.deepStrictEqual(native.codecDecodeDirect(packed), js.decodeObject(wire));

  const size = wire.length;
  return [
    {
      op: 'encode (object -> bytes)',
      bytes: size,
      base: 'pure-JS codec',
      impls: {
        codecEncodeDirect: () => native.codecEncodeDirect(node, false),
        'pure-JS codec': () => js.encodeObject(node),
        'v8.serialize': () => v8.serialize(node),
        'msgpackr pack': () => packr.pack(node),
        'JSON.stringify': () => JSON.stringify(node),
      },
    },
    {
      op: 'decode (bytes -> object)',
      bytes: size,
      base: 'pure-JS codec',
      impls: {
        codecDecodeDirect: () => native.codecDecodeDirect(wire),
        'pure-JS codec': () => js.decodeObject(wire),
        'v8.deserialize': () => v8.deserialize(v8buf),
        'msgpackr unpack': () => packr.unpack(mp),
        'JSON.parse': () => JSON.parse(jsonText),
      },
    },
    {
      op: 'encode compressed',
      bytes: size,
      base: 'pure-JS + zlib',
      impls: {
        'codecEncodeDirect(true)': () => native.codecEncodeDirect(node, true),
        'pure-JS + zlib': () => jsEncodeCompressed(node),
      },
    },
    {
      op: 'decode compressed',
      bytes: size,
      base: 'pure-JS + zlib',
      impls: {
        codecDecodeDirect: () => native.codecDecodeDirect(packed),
        'pure-JS + zlib': () => js.decodeObject(packed, inflate1),
      },
    },
    {
      op: `encode batch of ${BATCH}`,
      bytes: size * BATCH,
      base: 'pure-JS codec',
      impls: {
        codecEncodeBatchDirect: () => native.codecEncodeBatchDirect(batch, false),
        'pure-JS codec': () => batch.map(js.encodeObject),
      },
    },
    {
      op: `decode batch of ${BATCH}`,
      bytes: size * BATCH,
      base: 'pure-JS codec',
      impls: {
        codecDecodeBatchDirect: () => native.codecDecodeBatchDirect(wires),
        'pure-JS codec': () => wires.map((w) => js.decodeObject(w)),
      },
    },
    {
      op: 'encode from JSON text',
      bytes: size,
      base: 'JSON.parse + pure-JS',
      impls: {
        codecEncodeNode: () => native.codecEncodeNode(json, false),
        'JSON.parse + pure-JS': () => js.encodeJsonForm(JSON.parse(json)),
      },
    },
    {
      op: 'decode to JSON text',
      bytes: size,
      base: 'pure-JS + JSON.stringify',
      impls: {
        codecDecodeNode: () => native.codecDecodeNode(wire),
        'pure-JS + JSON.stringify': () => JSON.stringify(js.decodeJsonForm(wire)),
      },
    },
    {
      op: `encode batch from JSON (${BATCH})`,
      bytes: size * BATCH,
      base: 'JSON.parse + pure-JS',
      impls: {
        codecEncodeBatch: () => native.codecEncodeBatch(batchJson, false),
        'JSON.parse + pure-JS': () => JSON.parse(batchJson).map(js.encodeJsonForm),
      },
    },
    {
      op: `decode batch to JSON (${BATCH})`,
      bytes: size * BATCH,
      base: 'pure-JS + JSON.stringify',
      impls: {
        codecDecodeBatch: () => native.codecDecodeBatch(wires),
        'pure-JS + JSON.stringify': () => JSON.stringify(wires.map((w) => js.decodeJsonForm(w))),
      },
    },
  ].map((g) => ({ ...g, tree: name }));
}

function main() {
  const groups = [];
  for (const [name, node] of Object.entries(trees)) groups.push(...groupsFor(name, node));
  const samples = new Map();
  for (const g of groups)
    for (const impl of Object.keys(g.impls)) samples.set(`${g.tree}|${g.op}|${impl}`, []);
  for (const g of groups) for (const fn of Object.values(g.impls)) measure(fn); // warm-up
  for (let round = 0; round < ROUNDS; round++) {
    for (const g of groups) {
      for (const [impl, fn] of Object.entries(g.impls))
        samples.get(`${g.tree}|${g.op}|${impl}`).push(measure(fn));
    }
  }
  const rows = [['tree', 'operation', 'implementation', 'ops/s', 'MB/s', 'vs baseline']];
  for (const g of groups) {
    const base = median(samples.get(`${g.tree}|${g.op}|${g.base}`));
    for (const impl of Object.keys(g.impls)) {
      const ops = median(samples.get(`${g.tree}|${g.op}|${impl}`));
      rows.push([
        g.tree,
        g.op,
        impl,
        ops >= 1e4 ? `${(ops / 1e3).toFixed(0)}k` : `${(ops / 1e3).toFixed(2)}k`,
        ((ops * g.bytes) / 1e6).toFixed(1),
        `${(ops / base).toFixed(2)}x`,
      ]);
    }
  }
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows)
    console.log(r.map((c, i) => (i >= 3 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  '));
  console.log(
    `\nmedian of ${ROUNDS} interleaved rounds of ~${MS} ms each; node ${process.version}; ` +
      `message ${native.codecEncodeDirect(trees.message, false).length} wire bytes, iq ${native.codecEncodeDirect(trees.iq, false).length}`,
  );
}

main();

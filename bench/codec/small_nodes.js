'use strict';
// codecEncodeDirect(node, false) on small nodes of many attribute counts
// and orders, against the pure-JavaScript encoder of bench/codec/js_codec.js,
// in this one process:
//   node bench/codec/small_nodes.js [--rounds N] [--ms M]
// Each round times every implementation on every shape once, interleaved.
// Prints per shape the median ops/s of each side with its spread (lowest
// and highest round), the ratio of the medians and the spread of the
// per-round ratios.
const assert = require('node:assert');
const native = require('../..');
const js = require('./js_codec');

const { opt, measure: measureFor, median, bytesOf } = require('./harness');

const ROUNDS = opt('--rounds', 9);
const MS = opt('--ms', 100);

const ROOT_ATTRS = [
  { k: 'id', v: '3EB0A1F2C4D5E6F7' },
  { k: 'to', v: '4915123456789@s.example.net' },
  { k: 'type', v: 'text' },
];
// The message of the issue: three attributes, one child holding 200 bytes,
// whose attributes vary.
const message = (childAttrs) => ({
  tag: 'message',
  attrs: ROOT_ATTRS,
  children: [{ tag: 'enc', attrs: childAttrs, bytes: bytesOf(200, 7) }],
});
// n attributes on one node with a short text, in key order or reversed.
const KEYS = ['a', 'c', 'e', 'id', 'k', 'n', 'p', 't', 'to', 'type'];
const flat = (n, reversed) => {
  const attrs = KEYS.slice(0, n).map((k, i) => ({ k, v: `value-${i}` }));
  if (reversed) attrs.reverse();
  return { tag: 'receipt', attrs, text: 'delivered' };
};

const shapes = {
  'message, child attrs 0': message([]),
  'message, child attrs 1': message([{ k: 'v', v: '2' }]),
  'message, child attrs 2 in order': message([
    { k: 'type', v: 'msg' },
    { k: 'v', v: '2' },
  ]),
  'message, child attrs 2 reversed': message([
    { k: 'v', v: '2' },
    { k: 'type', v: 'msg' },
  ]),
  'text node, attrs 0': flat(0, false),
  'text node, attrs 1': flat(1, false),
  'text node, attrs 3 in order': flat(3, false),
  'text node, attrs 3 reversed': flat(3, true),
  'text node, attrs 6 in order': flat(6, false),
  'text node, attrs 6 reversed': flat(6, true),
  'text node, attrs 10 in order': flat(10, false),
  'text node, attrs 10 reversed': flat(10, true),
};

const measure = (fn) => measureFor(fn, MS);

function main() {
  const cases = [];
  for (const [name, node] of Object.entries(shapes)) {
    const wire = native.codecEncodeDirect(node, false);
    assert.deepStrictEqual(js.encodeObject(node), wire, name);
    assert.ok(wire.length < 1024, name);
    cases.push({
      name,
      size: wire.length,
      ours: () => native.codecEncodeDirect(node, false),
      peer: () => js.encodeObject(node),
    });
  }
  for (const c of cases) {
    measure(c.ours);
    measure(c.peer);
  }
  for (const c of cases) c.samples = { ours: [], peer: [] };
  for (let r = 0; r < ROUNDS; r++) {
    for (const c of cases) {
      // Alternate which side goes first.
      if (r % 2 === 0) {
        c.samples.ours.push(measure(c.ours));
        c.samples.peer.push(measure(c.peer));
      } else {
        c.samples.peer.push(measure(c.peer));
        c.samples.ours.push(measure(c.ours));
      }
    }
  }
  const k = (v) => `${(v / 1e3).toFixed(0)}k`;
  const spread = (xs) => `${k(Math.min(...xs))}-${k(Math.max(...xs))}`;
  console.log(
    '| shape | wire bytes | codecEncodeDirect ops/s (spread) | pure-JS encoder ops/s (spread) | ratio of medians | per-round ratios |',
  );
  console.log('|---|---|---|---|---|---|');
  for (const c of cases) {
    const o = median(c.samples.ours);
    const p = median(c.samples.peer);
    const ratios = c.samples.ours.map((v, i) => v / c.samples.peer[i]);
    console.log(
      `| ${c.name} | ${c.size} | ${k(o)} (${spread(c.samples.ours)}) | ${k(p)} (${spread(c.samples.peer)}) | ` +
        `${(o / p).toFixed(2)}x | ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)} |`,
    );
  }
  console.log(
    `\nmedian of ${ROUNDS} interleaved rounds of ~${MS} ms each; node ${process.version}`,
  );
}

main();

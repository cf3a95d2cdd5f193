'use strict';
// The node scripts the addon embeds (src/addon/js/), evaluated here in plain
// Node as the addon evaluates them: each file is a function expression, the
// primordials' result is handed to the builder, the flattener and the
// encoder. The codec tests cover the same scripts through the exports.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const native = require('..');

const dir = path.join(__dirname, '..', 'src', 'addon', 'js');
function load(name) {
  const file = path.join(dir, name);
  return vm.runInThisContext(fs.readFileSync(file, 'latin1'), { filename: file });
}
const prims = load('primordials.js')();
const build = load('builder.js')(prims);
const flatten = load('flattener.js')(prims);
const [encode, exportEncoder] = load('encoder.js')(prims);

// Attributes from 'key=value' texts.
const A = (...pairs) =>
  pairs.map((p) => ({ k: p.slice(0, p.indexOf('=')), v: p.slice(p.indexOf('=') + 1) }));

// Numbers of the flat form (src/vevod/node_codec_flat.h).
const SAVED = 1 << 26;
const REPEAT = 1 << 27;
const RUN = 1 << 28;

test('every script is ASCII and evaluates to a function (the addon reads them as Latin-1)', () => {
  for (const name of ['primordials.js', 'builder.js', 'flattener.js', 'encoder.js']) {
    const bytes = fs.readFileSync(path.join(dir, name));
    assert.ok(
      bytes.every((b) => b > 0 && b < 0x80),
      `${name} holds a byte outside ASCII`,
    );
    assert.strictEqual(typeof load(name), 'function', name);
  }
});

test('builder: the flat form becomes node objects', async (t) => {
  const bytesAb = new ArrayBuffer(16);
  new Uint8Array(bytesAb).set([1, 2, 3], 8);
  const cases = [
    {
      name: 'text and one attribute',
      S: 'msgidabchi',
      L: [1, 0, 0, 0, 3, 1, 2, 3, 1, 2],
      want: { tag: 'msg', attrs: A('id=abc'), text: 'hi' },
    },
    {
      name: 'a remembered string and its repeat',
      S: 'rx',
      L: [1, 0, 1, 0, 1, 0, 3, 2, SAVED + 1, 0, 0, REPEAT + 0, 0, 0],
      want: {
        tag: 'r',
        attrs: [],
        children: [
          { tag: 'x', attrs: [] },
          { tag: 'x', attrs: [] },
        ],
      },
    },
    {
      name: 'bytes at the given offset of A',
      S: 'b',
      L: [1, 0, 0, 8, 1, 0, 2, 0, 3],
      A: bytesAb,
      want: { tag: 'b', attrs: [], bytes: Buffer.from([1, 2, 3]) },
    },
    {
      name: 'a run of siblings sharing tag, keys and kind',
      S: 'r' + 'in1a' + 'in' + '2b3c',
      L: [1, 0, 0, 0, 1, 0, 3, 3, 1, 1, 1, 1, 1, 1, RUN, 2, 1, 1, 1, 1, 1, 1, 1, 1],
      want: {
        tag: 'r',
        attrs: [],
        children: [
          { tag: 'i', attrs: A('n=1'), text: 'a' },
          { tag: 'i', attrs: A('n=2'), text: 'b' },
          { tag: 'i', attrs: A('n=3'), text: 'c' },
        ],
      },
    },
    {
      name: 'a batch of two roots',
      S: 'ab',
      L: [2, 1, 0, 0, 1, 0, 0, 1, 0, 0],
      want: [
        { tag: 'a', attrs: [] },
        { tag: 'b', attrs: [] },
      ],
    },
    {
      name: 'five attributes (assigned one by one)',
      S: 'tag' + 'a1b2c3d4e5',
      L: [1, 0, 0, 0, 3, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0],
      want: {
        tag: 'tag',
        attrs: ['a1', 'b2', 'c3', 'd4', 'e5'].map(([k, v]) => ({ k, v })),
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.deepStrictEqual(build(c.S, Uint32Array.from(c.L), c.A), c.want);
    });
  }
});

test('builder: captured built-ins, so a replaced prototype method is not called', () => {
  const saved = String.prototype.substring;
  String.prototype.substring = () => {
    throw new Error('replaced substring called');
  };
  try {
    assert.deepStrictEqual(build('ab', Uint32Array.from([1, 0, 0, 0, 1, 0, 1, 1])), {
      tag: 'a',
      attrs: [],
      text: 'b',
    });
  } finally {
    String.prototype.substring = saved;
  }
});

test('flattener: node objects become strings and the shape', async (t) => {
  await t.test('tag, attributes, children and text', () => {
    const B = [];
    const node = {
      tag: 'a',
      attrs: A('k=vv'),
      children: [{ tag: 'b', attrs: [], text: 'txt' }],
    };
    const L = new Uint32Array(64);
    assert.strictEqual(flatten(node, L, false, B), 'akvvbtxt');
    assert.deepStrictEqual(Array.from(L.subarray(0, 11)), [1, 1, 1, 1, 2, 3, 1, 1, 0, 1, 3]);
    assert.strictEqual(B.length, 0);
  });
  await t.test('bytes go into B; a batch counts its roots', () => {
    const B = [];
    const bytes = Buffer.from([9, 8]);
    const L = new Uint32Array(64);
    const nodes = [
      { tag: 'x', attrs: [], bytes },
      { tag: 'y', attrs: [] },
    ];
    assert.strictEqual(flatten(nodes, L, true, B), 'xy');
    assert.deepStrictEqual(Array.from(L.subarray(0, 8)), [2, 1, 0, 2, 0, 1, 0, 0]);
    assert.strictEqual(B[0], bytes);
  });
  await t.test('a shape past the given array comes back as [S, L]', () => {
    const children = Array.from({ length: 40 }, () => ({ tag: 'c', attrs: [] }));
    const L0 = new Uint32Array(8);
    const out = flatten({ tag: 'p', attrs: [], children }, L0, false, []);
    assert.ok(Array.isArray(out));
    assert.strictEqual(out[0], 'p' + 'c'.repeat(40));
    assert.ok(out[1] instanceof Uint32Array && out[1].length > 8);
    assert.deepStrictEqual(Array.from(out[1].subarray(0, 7)), [1, 1, 0, 3, 40, 1, 0]);
  });
  await t.test('children below the depth limit are left unread (kind 4)', () => {
    let deep = { tag: 'leaf', attrs: [], children: [{ tag: 'below', attrs: [] }] };
    for (let i = 0; i < 63; i++) deep = { tag: 'n', attrs: [], children: [deep] };
    const out = flatten(deep, new Uint32Array(16), false, []);
    const L = Array.isArray(out) ? out[1] : null;
    assert.ok(L !== null);
    // 63 wrappers of (1, 0, 3, 1), then the leaf: 4, 0, kind 4.
    assert.deepStrictEqual(Array.from(L.subarray(1 + 63 * 4, 1 + 63 * 4 + 3)), [4, 0, 4]);
  });
  const declined = [
    ['a number', 5],
    ['null', null],
    ['no tag', { attrs: [] }],
    ['attrs not an array', { tag: 'a', attrs: {} }],
    ['an attribute value that is a number', { tag: 'a', attrs: [{ k: 'k', v: 1 }] }],
    ['text that is not a string', { tag: 'a', attrs: [], text: 1 }],
    ['bytes that are not a view', { tag: 'a', attrs: [], bytes: [1] }],
    [
      'a bad child below a text (read though not recorded)',
      { tag: 'a', attrs: [], text: 't', children: [{ tag: 1, attrs: [] }] },
    ],
  ];
  for (const [name, value] of declined) {
    await t.test(`declines ${name}`, () => {
      assert.strictEqual(flatten(value, new Uint32Array(16), false, []), null);
    });
  }
});

// A node whose every property read is logged (path and name); views are
// left as they are (a proxy of one is no view).
function logged(value, log, at = '') {
  if (typeof value !== 'object' || value === null || ArrayBuffer.isView(value)) return value;
  return new Proxy(value, {
    get(target, key) {
      const name = `${at}.${String(key)}`;
      log.push(name);
      return logged(target[key], log, name);
    },
  });
}

test('flattener and encoder read a node alike: same properties, same order, same refusals', async (t) => {
  const cases = [
    [
      'nested, every content kind',
      {
        tag: 'r',
        attrs: A('b=1', 'a=2'),
        children: [
          { tag: 'x', attrs: [], text: 't', children: [{ tag: 'skimmed', attrs: [] }] },
          { tag: 'y', attrs: A('k=v'), bytes: Buffer.from([1]) },
          { tag: 'z', attrs: [], children: [] },
        ],
      },
    ],
    [
      'an attribute value that is no string',
      {
        tag: 'r',
        attrs: [
          { k: 'a', v: '1' },
          { k: 'b', v: 2 },
        ],
      },
    ],
    [
      'a bad child below a text',
      { tag: 'r', attrs: [], text: 't', children: [{ tag: 5, attrs: [] }] },
    ],
    ['bytes that are no view', { tag: 'r', attrs: [], bytes: 'no', children: [] }],
  ];
  for (const [name, node] of cases) {
    await t.test(name, () => {
      const fromFlattener = [];
      const fromEncoder = [];
      const flat = flatten(logged(node, fromFlattener), new Uint32Array(64), false, []);
      const wire = encode(logged(node, fromEncoder), false);
      assert.deepStrictEqual(fromEncoder, fromFlattener);
      assert.strictEqual(wire === null, flat === null);
    });
  }
});

// The JSON text form of a node for codecEncodeNode, whose native encoder
// is the reference: attributes as an object (the last of a key wins).
function toJson(node) {
  const attrs = {};
  for (const a of node.attrs) attrs[a.k] = a.v;
  let content = { type: 'Empty', value: null };
  if (node.text !== undefined) content = { type: 'Text', value: node.text };
  else if (node.bytes !== undefined) {
    const b = node.bytes;
    content = {
      type: 'Bytes',
      value: Array.from(new Uint8Array(b.buffer, b.byteOffset, b.byteLength)),
    };
  } else if (node.children !== undefined)
    content = { type: 'Children', value: node.children.map(toJson) };
  return { tag: node.tag, attrs, content };
}

test('encoder: the bytes of the native encoder', async (t) => {
  const manyKeys = Array.from({ length: 40 }, (_, i) => ({ k: `key${(i * 7) % 40}`, v: `${i}` }));
  const cases = [
    ['an empty node', { tag: 'iq', attrs: [] }],
    [
      'attributes out of order',
      {
        tag: 'iq',
        attrs: A('z=1', 'a=2'),
      },
    ],
    [
      'a repeated key, the last kept',
      {
        tag: 'iq',
        attrs: A('id=first', 'to=x', 'id=last'),
      },
    ],
    [
      'keys sharing their first three bytes',
      {
        tag: 't',
        attrs: A('abcz=', 'abca='),
      },
    ],
    ['more attributes than the small sort takes', { tag: 'big', attrs: manyKeys }],
    ['non-ASCII text (two, three and four UTF-8 bytes)', { tag: 'm', attrs: [], text: 'é中😀' }],
    ['a long string (the native UTF-8 writer)', { tag: 'm', attrs: [], text: 'ü'.repeat(100) }],
    ['bytes of a Buffer', { tag: 'b', attrs: [], bytes: Buffer.from([0, 1, 255]) }],
    ['bytes of another view', { tag: 'b', attrs: [], bytes: new Uint16Array([0x0102, 0x0304]) }],
    [
      'nested children',
      {
        tag: 'r',
        attrs: A('x=y'),
        children: [{ tag: 'c', attrs: [], children: [{ tag: 'd', attrs: [], text: 't' }] }],
      },
    ],
  ];
  for (const [name, node] of cases) {
    await t.test(name, () => {
      const want = native.codecEncodeNode(JSON.stringify(toJson(node)), false);
      const got = encode(node, false);
      assert.ok(Buffer.isBuffer(got));
      assert.deepStrictEqual(got, want);
    });
  }
  await t.test('a lone surrogate is written as U+FFFD', () => {
    const got = encode({ tag: 'm', attrs: [], text: 'a\ud800b' }, false);
    assert.strictEqual(native.codecDecodeDirect(got).text, 'a\ufffdb');
  });
});

test('encoder: limits give failure numbers, refusals null', async (t) => {
  let deep = { tag: 'n', attrs: [] };
  for (let i = 0; i < 64; i++) deep = { tag: 'n', attrs: [], children: [deep] };
  const wide = {
    tag: 'p',
    attrs: [],
    children: Array.from({ length: 16384 }, () => ({ tag: 'c', attrs: [] })),
  };
  const large = { tag: 'p', attrs: [], text: 'x'.repeat(4194304) };
  const cases = [
    ['depth past 64', deep, 1],
    ['more than 16384 nodes', wide, 2],
    ['a packet past 4 MiB', large, 3],
    ['a node missing attrs', { tag: 'a' }, null],
    ['a value that is no object', 'text', null],
  ];
  for (const [name, node, want] of cases) {
    await t.test(name, () => assert.strictEqual(encode(node, false), want));
  }
});

test('encoder: the export routes each call', async (t) => {
  function routed() {
    const calls = [];
    const fn = exportEncoder(
      (node, compress) => (calls.push(['native', compress]), Buffer.from('N')),
      (node, route) => (calls.push(['rest', route]), Buffer.alloc(3000)),
      (code) => (calls.push(['fail', code]), 'failed'),
    );
    return { fn, calls };
  }
  await t.test('compression goes to the native export', () => {
    const { fn, calls } = routed();
    fn({ tag: 'a', attrs: [] }, true);
    assert.deepStrictEqual(calls, [['native', true]]);
  });
  await t.test('a small node is encoded here', () => {
    const { fn, calls } = routed();
    const out = fn({ tag: 'a', attrs: [] }, false);
    assert.deepStrictEqual(
      out,
      native.codecEncodeNode('{"tag":"a","attrs":{},"content":{"type":"Empty"}}', false),
    );
    assert.deepStrictEqual(calls, []);
  });
  await t.test('a declined node goes to the per-property route', () => {
    const { fn, calls } = routed();
    fn({ tag: 'a' }, false);
    assert.deepStrictEqual(calls, [['rest', 0]]);
  });
  await t.test('after a large result the flattener route is taken', () => {
    const { fn, calls } = routed();
    fn({ tag: 'a', attrs: [], text: 'x'.repeat(5000) }, false);
    fn({ tag: 'a', attrs: [] }, false);
    assert.deepStrictEqual(calls, [['rest', 1]]);
  });
  await t.test('a limit broken is thrown by fail', () => {
    const { fn, calls } = routed();
    let deep = { tag: 'n', attrs: [] };
    for (let i = 0; i < 64; i++) deep = { tag: 'n', attrs: [], children: [deep] };
    assert.strictEqual(fn(deep, false), 'failed');
    assert.deepStrictEqual(calls, [['fail', 1]]);
  });
});

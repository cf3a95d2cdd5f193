'use strict';
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('node:zlib');
const native = require('..');

const {
  codecEncodeDirect,
  codecDecodeDirect,
  codecEncodeBatchDirect,
  codecDecodeBatchDirect,
  codecEncodeNode,
  codecDecodeNode,
  codecEncodeBatch,
  codecDecodeBatch,
} = native;

const hex = (s) => Buffer.from(s.replace(/ /g, ''), 'hex');
const A_EMPTY = hex('00 56 01000000 61 0000 00');
const A_JSON = '{"tag":"a","attrs":{},"content":{"type":"Empty"}}';

// Asserts that fn throws an Error with exactly this message and code.
function throwsWith(fn, message, code) {
  let caught;
  try {
    fn();
  } catch (e) {
    caught = e;
  }
  assert.ok(caught instanceof Error, `expected an Error for ${message}`);
  if (message instanceof RegExp) assert.match(caught.message, message);
  else assert.strictEqual(caught.message, message);
  assert.strictEqual(caught.code, code);
}

// A chain of n nodes (root plus n-1 descendants) as objects.
function chain(n) {
  let node = { tag: 'n', attrs: [] };
  for (let i = 1; i < n; i++) node = { tag: 'n', attrs: [], children: [node] };
  return node;
}

function jsonChain(n) {
  let s = '{"tag":"n","attrs":{},"content":{"type":"Empty"}}';
  for (let i = 1; i < n; i++)
    s = `{"tag":"n","attrs":{},"content":{"type":"Children","value":[${s}]}}`;
  return s;
}

function sampleMessage() {
  return {
    tag: 'message',
    attrs: [
      { k: 'to', v: 'peer@s.example' },
      { k: 'id', v: '3EB0C4' },
      { k: 'type', v: 'text' },
    ],
    children: [
      { tag: 'enc', attrs: [{ k: 'v', v: '2' }], bytes: Buffer.from([0, 1, 2, 254, 255]) },
      { tag: 'body', attrs: [], text: 'h\u00e9llo \u{1f600}' },
      { tag: 'empty-text', attrs: [], text: '' },
      { tag: 'empty-bytes', attrs: [], bytes: Buffer.alloc(0) },
      { tag: 'no-kids', attrs: [], children: [] },
      { tag: 'bare', attrs: [] },
    ],
  };
}

// The object as the decoder returns it: attributes in key order.
function normalized(node) {
  const out = {
    tag: node.tag,
    attrs: [...node.attrs].sort((a, b) => (a.k < b.k ? -1 : a.k > b.k ? 1 : 0)),
  };
  if (node.text !== undefined) out.text = node.text;
  else if (node.bytes !== undefined) out.bytes = node.bytes;
  else if (node.children !== undefined) out.children = node.children.map(normalized);
  return out;
}

test('the reference node encodes and decodes to the byte in both forms', () => {
  assert.deepStrictEqual(codecEncodeDirect({ tag: 'a', attrs: [] }, false), A_EMPTY);
  assert.deepStrictEqual(codecEncodeNode(A_JSON, false), A_EMPTY);
  const obj = codecDecodeDirect(A_EMPTY);
  assert.deepStrictEqual(Object.keys(obj), ['tag', 'attrs']);
  assert.deepStrictEqual(obj, { tag: 'a', attrs: [] });
  assert.strictEqual(codecDecodeNode(A_EMPTY), A_JSON);
  const iq = hex('00 56 02000000 6971 0100 02000000 6964 01000000 31 01 01000000 78');
  assert.deepStrictEqual(
    codecEncodeDirect({ tag: 'iq', attrs: [{ k: 'id', v: '1' }], text: 'x' }, false),
    iq,
  );
  assert.strictEqual(
    codecDecodeNode(iq),
    '{"tag":"iq","attrs":{"id":"1"},"content":{"type":"Text","value":"x"}}',
  );
});

test('compressed output is 0x02 and a zlib stream that every decoder accepts', () => {
  const packed = codecEncodeNode(A_JSON, true);
  assert.strictEqual(packed[0], 0x02);
  assert.deepStrictEqual(zlib.inflateSync(packed.subarray(1)), A_EMPTY.subarray(1));
  assert.deepStrictEqual(codecDecodeDirect(packed), { tag: 'a', attrs: [] });
  assert.strictEqual(codecDecodeNode(packed), A_JSON);
  // A stream made by node's zlib, with other flag bits set and bytes after it.
  const foreign = Buffer.concat([
    Buffer.from([0x03]),
    zlib.deflateSync(A_EMPTY.subarray(1)),
    Buffer.from([7, 7]),
  ]);
  assert.deepStrictEqual(codecDecodeDirect(foreign), { tag: 'a', attrs: [] });
});

test('objects round-trip through both codecs, plain and compressed', () => {
  const msg = sampleMessage();
  for (const compress of [false, true]) {
    const enc = codecEncodeDirect(msg, compress);
    const back = codecDecodeDirect(enc);
    assert.deepStrictEqual(back, normalized(msg));
    // The object and JSON paths agree on the bytes and on the tree.
    const json = codecDecodeNode(enc);
    assert.deepStrictEqual(codecEncodeNode(json, false), codecEncodeDirect(msg, false));
    assert.strictEqual(codecDecodeNode(codecEncodeNode(json, compress)), json);
  }
  const back = codecDecodeDirect(codecEncodeDirect(msg, false));
  const kinds = back.children.map((c) => Object.keys(c).join(','));
  assert.deepStrictEqual(kinds, [
    'tag,attrs,bytes',
    'tag,attrs,text',
    'tag,attrs,text',
    'tag,attrs,bytes',
    'tag,attrs,children',
    'tag,attrs',
  ]);
  assert.ok(Buffer.isBuffer(back.children[0].bytes));
});

test('reading a node object: attribute order, duplicates, precedence, ignored properties', () => {
  const dup = codecDecodeDirect(
    codecEncodeDirect(
      {
        tag: 'a',
        attrs: [
          { k: 'b', v: '1' },
          { k: 'a', v: '2' },
          { k: 'b', v: '3' },
        ],
      },
      false,
    ),
  );
  assert.deepStrictEqual(dup.attrs, [
    { k: 'a', v: '2' },
    { k: 'b', v: '3' },
  ]);
  // text beats bytes beats children; losers are still read.
  const both = {
    tag: 'a',
    attrs: [],
    text: 't',
    bytes: Buffer.from([1]),
    children: [{ tag: 'x', attrs: [] }],
  };
  assert.deepStrictEqual(codecDecodeDirect(codecEncodeDirect(both, false)), {
    tag: 'a',
    attrs: [],
    text: 't',
  });
  const bytesWin = { tag: 'a', attrs: [], bytes: Buffer.from([1]), children: [] };
  assert.deepStrictEqual(
    codecDecodeDirect(codecEncodeDirect(bytesWin, false)).bytes,
    Buffer.from([1]),
  );
  throwsWith(
    () => codecEncodeDirect({ tag: 'a', attrs: [], text: 't', bytes: 5 }, false),
    'Failed to get Buffer pointer and length on JsBinaryNode.bytes',
    'InvalidArg',
  );
  // undefined counts as absent; unknown properties are ignored.
  const loose = { tag: 'a', attrs: [], text: undefined, extra: 1, children: undefined };
  assert.deepStrictEqual(codecEncodeDirect(loose, false), A_EMPTY);
  // A prototype-inherited property is read like an own one.
  const proto = Object.create({ attrs: [] });
  proto.tag = 'a';
  assert.deepStrictEqual(codecEncodeDirect(proto, false), A_EMPTY);
});

test('conversion errors: missing fields, suffix chains and codes', () => {
  const cases = [
    [{ attrs: [] }, 'Missing field `tag`', 'InvalidArg'],
    [{ tag: 'a' }, 'Missing field `attrs`', 'InvalidArg'],
    [{ tag: 'a', attrs: [{ k: 'x' }] }, 'Missing field `v` on JsBinaryNode.attrs', 'InvalidArg'],
    [{ tag: 'a', attrs: [{ v: 'x' }] }, 'Missing field `k` on JsBinaryNode.attrs', 'InvalidArg'],
    [
      { tag: 'a', attrs: [], children: [{ attrs: [] }] },
      'Missing field `tag` on JsBinaryNode.children',
      'InvalidArg',
    ],
    [{ tag: 5, attrs: [] }, /5.* on JsBinaryNode\.tag$/, 'StringExpected'],
    [
      { tag: 'a', attrs: {} },
      'Given napi value is not an array on JsBinaryNode.attrs',
      'InvalidArg',
    ],
    [
      { tag: 'a', attrs: null },
      'Given napi value is not an array on JsBinaryNode.attrs',
      'InvalidArg',
    ],
    [{ tag: 'a', attrs: [], text: null }, /Null.* on JsBinaryNode\.text$/, 'StringExpected'],
    [
      { tag: 'a', attrs: [], bytes: 'xy' },
      'Failed to get Buffer pointer and length on JsBinaryNode.bytes',
      'InvalidArg',
    ],
    [
      { tag: 'a', attrs: [], children: 'no' },
      'Given napi value is not an array on JsBinaryNode.children',
      'InvalidArg',
    ],
    [{ tag: 'a', attrs: [undefined] }, /Undefined.* on JsBinaryNode\.attrs$/, 'ObjectExpected'],
    // eslint-disable-next-line no-sparse-arrays
    [
      { tag: 'a', attrs: [, { k: 'a', v: 'b' }] },
      /Undefined.* on JsBinaryNode\.attrs$/,
      'ObjectExpected',
    ],
    [
      { tag: 'a', attrs: [{ k: true, v: 'b' }] },
      /true.* on JsNodeAttr\.k on JsBinaryNode\.attrs$/,
      'StringExpected',
    ],
    [
      { tag: 'a', attrs: [{ k: 'a', v: 1 }] },
      /1.* on JsNodeAttr\.v on JsBinaryNode\.attrs$/,
      'StringExpected',
    ],
    [
      { tag: 'a', attrs: [], children: [{ tag: 'b', attrs: [{ k: 1, v: 'x' }] }] },
      /on JsNodeAttr\.k on JsBinaryNode\.attrs on JsBinaryNode\.children$/,
      'StringExpected',
    ],
    [
      {
        tag: 'a',
        attrs: [],
        children: [{ tag: 'b', attrs: [], children: [{ tag: 'c', attrs: 0 }] }],
      },
      'Given napi value is not an array on JsBinaryNode.attrs on JsBinaryNode.children on JsBinaryNode.children',
      'InvalidArg',
    ],
    [null, /Null/, 'ObjectExpected'],
  ];
  for (const [node, message, code] of cases) {
    onEachSingleRoute(() => throwsWith(() => codecEncodeDirect(node, false), message, code));
    throwsWith(
      () => codecEncodeBatchDirect([{ tag: 'ok', attrs: [] }, node], false),
      message,
      code,
    );
  }
  onEachSingleRoute(() => {
    // The first failing property in reading order wins.
    throwsWith(
      () => codecEncodeDirect({ attrs: 5, text: 5 }, false),
      'Missing field `tag`',
      'InvalidArg',
    );
    throwsWith(
      () => codecEncodeDirect({ tag: 'a', attrs: [], text: 1, bytes: 1 }, false),
      /on JsBinaryNode\.text$/,
      'StringExpected',
    );
  });
});

test('a throwing getter is re-thrown unchanged', () => {
  const boom = new TypeError('getter says no');
  const node = {
    tag: 'a',
    get attrs() {
      throw boom;
    },
  };
  onEachSingleRoute(() =>
    assert.throws(
      () => codecEncodeDirect(node, false),
      (e) => e === boom,
    ),
  );
});

test('argument errors of the exports', () => {
  throwsWith(
    () => codecEncodeDirect({ tag: 'a', attrs: [] }),
    /Undefined.*boolean/,
    'BooleanExpected',
  );
  throwsWith(() => codecEncodeDirect({ tag: 'a', attrs: [] }, 1), /boolean/, 'BooleanExpected');
  throwsWith(() => codecEncodeNode(A_JSON), /boolean/, 'BooleanExpected');
  throwsWith(() => codecEncodeNode(5, false), /5/, 'StringExpected');
  throwsWith(
    () => codecDecodeDirect('00'),
    'Failed to get Buffer pointer and length',
    'InvalidArg',
  );
  throwsWith(() => codecDecodeNode(), 'Failed to get Buffer pointer and length', 'InvalidArg');
  throwsWith(
    () => codecEncodeBatchDirect({}, false),
    'Given napi value is not an array',
    'InvalidArg',
  );
  throwsWith(
    () => codecDecodeBatchDirect(A_EMPTY),
    'Given napi value is not an array',
    'InvalidArg',
  );
  throwsWith(
    () => codecDecodeBatch([A_EMPTY, 'x']),
    'Failed to get Buffer pointer and length',
    'InvalidArg',
  );
  // Node objects are read before compress.
  throwsWith(() => codecEncodeDirect({ tag: 'a' }), 'Missing field `attrs`', 'InvalidArg');
  throwsWith(() => codecEncodeBatchDirect([{}], 'x'), 'Missing field `tag`', 'InvalidArg');
});

test('decode errors carry the codec messages with GenericFailure', () => {
  const cases = [
    [Buffer.alloc(0), 'Unexpected EOF in binary node'],
    [hex('00'), 'Unexpected EOF in binary node'],
    [hex('00 56'), 'Unexpected EOF in binary node'],
    [hex('00 57 01000000 61 0000 00'), 'Unexpected EOF in binary node'],
    [hex('00 56 01000000 61 0000 04'), 'Unexpected EOF in binary node'],
    [hex('00 56 01000000 ff 0000 00'), 'Invalid UTF-8 string in binary node'],
    [hex('00 56 01000000 61 0000 01 01000000 ff'), 'Invalid UTF-8 string in binary node'],
    [hex('00 56 01000000 61 0000 03 01400000'), 'Node count exceeds maximum (16384)'],
    [hex('02 0102030405'), 'Compression error: corrupt deflate stream'],
    [codecEncodeNode(A_JSON, true).subarray(0, 6), 'Compression error: incomplete deflate stream'],
    [Buffer.alloc(4194305), 'Packet exceeds maximum size (4194304 bytes)'],
  ];
  for (const [data, message] of cases) {
    throwsWith(() => codecDecodeDirect(data), message, 'GenericFailure');
    throwsWith(() => codecDecodeNode(data), message, 'GenericFailure');
    throwsWith(() => codecDecodeBatchDirect([A_EMPTY, data]), message, 'GenericFailure');
    throwsWith(() => codecDecodeBatch([A_EMPTY, data]), message, 'GenericFailure');
  }
  // Invalid UTF-8 is fine as bytes content.
  assert.deepStrictEqual(
    codecDecodeDirect(hex('00 56 01000000 61 0000 02 01000000 ff')).bytes,
    Buffer.from([0xff]),
  );
});

test('depth: 64 levels pass, 65 fail with the codec error in every direction and order', () => {
  const ok = codecEncodeDirect(chain(64), false);
  assert.deepStrictEqual(codecDecodeDirect(ok), chain(64));
  const depthError = 'Node depth exceeds maximum (64)';
  throwsWith(() => codecEncodeDirect(chain(65), false), depthError, 'GenericFailure');
  // A deeply nested argument is bounded, not a native stack overflow.
  throwsWith(() => codecEncodeDirect(chain(100000), true), depthError, 'GenericFailure');
  // Below the limit nothing more is read, so a bad node there does not count.
  const bad = chain(65);
  let p = bad;
  for (let i = 0; i < 63; i++) p = p.children[0];
  p.children = [{ tag: 5 }];
  throwsWith(() => codecEncodeDirect(bad, false), depthError, 'GenericFailure');
  // The whole batch is read before anything is encoded.
  throwsWith(
    () => codecEncodeBatchDirect([chain(65), { attrs: [] }], false),
    'Missing field `tag`',
    'InvalidArg',
  );
  throwsWith(
    () => codecEncodeBatchDirect([chain(2), chain(65), chain(2)], false),
    depthError,
    'GenericFailure',
  );
  // An empty children list at the last level is fine.
  const edge = chain(64);
  p = edge;
  for (let i = 0; i < 63; i++) p = p.children[0];
  p.children = [];
  assert.ok(codecEncodeDirect(edge, false).length > 0);
  // A wire tree 65 deep fails to decode.
  let wire = '00 56';
  for (let i = 0; i < 64; i++) wire += ' 01000000 6e 0000 03 01000000';
  wire += ' 01000000 6e 0000 00';
  throwsWith(() => codecDecodeDirect(hex(wire)), depthError, 'GenericFailure');
  // JSON: 42 nested nodes parse, 43 exceed the reader's nesting limit.
  assert.ok(codecEncodeNode(jsonChain(42), false).length > 0);
  assert.throws(
    () => codecEncodeNode(jsonChain(43), false),
    (e) => /recursion limit exceeded/.test(e.message) && e.code === 'GenericFailure',
  );
});

test('node count and packet size limits', () => {
  const wide = (n) => ({
    tag: 'r',
    attrs: [],
    children: Array.from({ length: n - 1 }, () => ({ tag: 'c', attrs: [] })),
  });
  const enc = codecEncodeDirect(wide(16384), false);
  assert.strictEqual(codecDecodeDirect(enc).children.length, 16383);
  throwsWith(
    () => codecEncodeDirect(wide(16385), false),
    'Node count exceeds maximum (16384)',
    'GenericFailure',
  );
  // The same limits through JSON text in the writer's own shape.
  const wideJson = codecDecodeNode(enc);
  assert.deepStrictEqual(codecEncodeNode(wideJson, false), enc);
  const tooWide = wideJson.replace(
    '"value":[',
    '"value":[{"tag":"c","attrs":{},"content":{"type":"Empty"}},',
  );
  throwsWith(
    () => codecEncodeNode(tooWide, false),
    'Node count exceeds maximum (16384)',
    'GenericFailure',
  );
  throwsWith(
    () => codecEncodeBatch(`[${A_JSON},${tooWide}]`, true),
    'Node count exceeds maximum (16384)',
    'GenericFailure',
  );
  const overhead = 13;
  const exact = { tag: 'a', attrs: [], bytes: Buffer.alloc(4194304 - overhead, 0x41) };
  const plain = codecEncodeDirect(exact, false);
  assert.strictEqual(plain.length, 4194305);
  throwsWith(
    () => codecDecodeDirect(plain),
    'Packet exceeds maximum size (4194304 bytes)',
    'GenericFailure',
  );
  assert.deepStrictEqual(codecDecodeDirect(codecEncodeDirect(exact, true)).bytes, exact.bytes);
  exact.bytes = Buffer.alloc(4194304 - overhead + 1);
  throwsWith(
    () => codecEncodeDirect(exact, true),
    'Packet exceeds maximum size (4194304 bytes)',
    'GenericFailure',
  );
  const bomb = Buffer.concat([
    Buffer.from([2]),
    zlib.deflateSync(Buffer.concat([Buffer.from([0x56]), Buffer.alloc(4194304)])),
  ]);
  throwsWith(
    () => codecDecodeDirect(bomb),
    'Packet exceeds maximum size (4194304 bytes)',
    'GenericFailure',
  );
});

test('batches are all or nothing and keep their order', () => {
  const nodes = [
    { tag: 'a', attrs: [] },
    sampleMessage(),
    { tag: 'z', attrs: [{ k: 'k', v: 'v' }], text: 'x' },
  ];
  for (const compress of [false, true]) {
    const bufs = codecEncodeBatchDirect(nodes, compress);
    assert.strictEqual(bufs.length, 3);
    bufs.forEach((b, i) => assert.deepStrictEqual(b, codecEncodeDirect(nodes[i], compress)));
    assert.deepStrictEqual(codecDecodeBatchDirect(bufs), nodes.map(normalized));
    const json = codecDecodeBatch(bufs);
    assert.strictEqual(json, `[${bufs.map((b) => codecDecodeNode(b)).join(',')}]`);
    assert.deepStrictEqual(codecEncodeBatch(json, compress), bufs);
  }
  assert.deepStrictEqual(codecEncodeBatchDirect([], false), []);
  assert.deepStrictEqual(codecDecodeBatchDirect([]), []);
  assert.deepStrictEqual(codecEncodeBatch('[]', true), []);
  assert.strictEqual(codecDecodeBatch([]), '[]');
  throwsWith(
    () => codecEncodeBatchDirect([nodes[0], chain(65), nodes[2]], false),
    'Node depth exceeds maximum (64)',
    'GenericFailure',
  );
  throwsWith(
    () => codecDecodeBatch([A_EMPTY, Buffer.alloc(0)]),
    'Unexpected EOF in binary node',
    'GenericFailure',
  );
  throwsWith(
    () => codecEncodeBatch(`[${A_JSON},${jsonChain(2).replace('"Empty"', '"empty"')}]`, false),
    /unknown variant `empty`/,
    'GenericFailure',
  );
  assert.throws(
    () => codecEncodeBatch(A_JSON, false),
    (e) => /invalid type/.test(e.message) && /line 1 column/.test(e.message),
  );
});

test('JSON reader leniency and its errors', () => {
  const same = [
    ' { "content" : { "type" : "Empty" } , "attrs" : { } , "tag" : "a" } ',
    '{"tag":"a","attrs":{},"content":{"type":"Empty","value":null},"extra":[1,2,{"x":3}]}',
    '["a",{},{"type":"Empty"}]',
    '{"tag":"a","attrs":{},"content":{"value":null,"type":"Empty","other":true}}',
  ];
  for (const json of same) assert.deepStrictEqual(codecEncodeNode(json, false), A_EMPTY, json);
  const bytesJson = '{"tag":"a","attrs":{},"content":{"type":"Bytes","value":[0,255]}}';
  assert.strictEqual(codecDecodeNode(codecEncodeNode(bytesJson, false)), bytesJson);
  const dupAttr = '{"tag":"a","attrs":{"k":"1","k":"2"},"content":{"type":"Empty"}}';
  assert.strictEqual(
    codecDecodeNode(codecEncodeNode(dupAttr, false)),
    '{"tag":"a","attrs":{"k":"2"},"content":{"type":"Empty"}}',
  );
  const failures = [
    ['{"tag":"a","attrs":{},"content":{"type":"Bytes","value":[256]}}', /256/],
    ['{"tag":"a","attrs":{},"content":{"type":"text","value":"x"}}', /unknown variant `text`/],
    ['{"tag":"a","attrs":{},"content":{"type":"Text"}}', /missing field `value`/],
    ['{"attrs":{},"content":{"type":"Empty"}}', /missing field `tag`/],
    ['{"tag":"a","tag":"a","attrs":{},"content":{"type":"Empty"}}', /duplicate field `tag`/],
    ['{"tag":"a","attrs":{"k":5},"content":{"type":"Empty"}}', /invalid type/],
    [`${A_JSON} []`, /trailing characters/],
    ['{"tag":"a",', /line 1 column/],
    ['', /line 1 column 0/],
  ];
  for (const [json, re] of failures) {
    assert.throws(
      () => codecEncodeNode(json, false),
      (e) =>
        re.test(e.message) &&
        / at line \d+ column \d+/.test(e.message) &&
        e.code === 'GenericFailure',
      json,
    );
  }
});

test('JSON output escapes only what JSON requires', () => {
  const node = { tag: 'a\nb\u00e9"\\\u0001/', attrs: [{ k: 'q', v: '\t\u001f' }] };
  const json = codecDecodeNode(codecEncodeDirect(node, false));
  assert.strictEqual(
    json,
    '{"tag":"a\\nb\u00e9\\"\\\\\\u0001/","attrs":{"q":"\\t\\u001f"},"content":{"type":"Empty"}}',
  );
  assert.deepStrictEqual(JSON.parse(json).tag, node.tag);
  // Lone surrogates in a JavaScript string arrive as U+FFFD.
  const back = codecDecodeDirect(codecEncodeDirect({ tag: '\ud800x', attrs: [] }, false));
  assert.strictEqual(back.tag, '\ufffdx');
});

test('large results arrive intact through the buffer hand-over', () => {
  const sizes = [0, 1, 100, 4000, 5000, 100000];
  for (const n of sizes) {
    const bytes = Buffer.alloc(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 31) & 0xff;
    const enc = codecEncodeDirect({ tag: 'b', attrs: [], bytes }, false);
    assert.strictEqual(enc.length, 14 + n);
    const dec = codecDecodeDirect(enc);
    assert.deepStrictEqual(dec.bytes, bytes);
    // The result owns its memory: the input can change afterwards.
    enc.fill(0);
    assert.deepStrictEqual(dec.bytes, bytes);
  }
});

test('strings of every width reach the wire as the runtime encodes them to UTF-8', () => {
  const strings = [
    '',
    'ascii',
    'caf\u00e9',
    '\u20ac\u4e2d',
    '\u{1f600}\u{10ffff}',
    'lone \ud800 high',
    'lone \udc00 low',
    '\udbff',
    'x'.repeat(300) + '\u00e9',
    // Around the length from which the encoder hands a string to the runtime's writer.
    'a'.repeat(39),
    'a'.repeat(40),
    '\u00e9'.repeat(39),
    '\u00e9'.repeat(40),
    '\u{1f600}'.repeat(20),
    'a'.repeat(39) + '\ud83d',
    '\ude00' + 'b'.repeat(39),
    'lone \ud800 high, lone \udc00 low, and a few more',
    '\u20ac'.repeat(45) + '\udbff\udbff',
  ];
  for (const s of strings) {
    const node = { tag: s, attrs: [{ k: s, v: s }], text: s };
    const enc = codecEncodeDirect(node, false);
    const utf8 = Buffer.from(s, 'utf8');
    // flags, marker, tag length, tag
    assert.strictEqual(enc.readUInt32LE(2), utf8.length, JSON.stringify(s));
    assert.deepStrictEqual(enc.subarray(6, 6 + utf8.length), utf8);
    const back = codecDecodeDirect(enc);
    const canonical = utf8.toString('utf8');
    assert.deepStrictEqual(back, {
      tag: canonical,
      attrs: [{ k: canonical, v: canonical }],
      text: canonical,
    });
    assert.deepStrictEqual(codecDecodeBatchDirect([enc, A_EMPTY]), [back, { tag: 'a', attrs: [] }]);
  }
});

test('any typed array view is accepted as bytes, by its raw bytes', () => {
  const u16 = new Uint16Array([0x0102, 0xfffe]);
  const view = new DataView(new ArrayBuffer(3));
  for (const bytes of [u16, view, new Uint8Array([7]).subarray(1)]) {
    const back = codecDecodeDirect(codecEncodeDirect({ tag: 'b', attrs: [], bytes }, false));
    assert.deepStrictEqual(
      back.bytes,
      Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength),
    );
  }
});

test('decoded objects and buffers do not depend on later changes to built-in prototypes', () => {
  const wire = codecEncodeDirect(sampleMessage(), false);
  const want = codecDecodeDirect(wire);
  // Bytes large enough for an ArrayBuffer of their own, which is new in every call.
  const bigNode = {
    tag: 'b',
    attrs: [{ k: 'long', v: "a value long enough for the runtime's own UTF-8 writer" }],
    bytes: Buffer.alloc(20000, 7),
  };
  const bigWire = codecEncodeDirect(bigNode, false);
  const bigWant = codecDecodeDirect(bigWire);
  const byteLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength');
  const typedArrayProto = Object.getPrototypeOf(Uint8Array.prototype);
  const typedLength = Object.getOwnPropertyDescriptor(typedArrayProto, 'length');
  const saved = {
    substring: String.prototype.substring,
    subarray: Uint8Array.prototype.subarray,
    isArray: Array.isArray,
    allocUnsafe: Buffer.allocUnsafe,
    utf8Write: Buffer.prototype.utf8Write,
  };
  const restore = () => {
    String.prototype.substring = saved.substring;
    Uint8Array.prototype.subarray = saved.subarray;
    Buffer.prototype.utf8Write = saved.utf8Write;
    Object.defineProperty(ArrayBuffer.prototype, 'byteLength', byteLength);
    Object.defineProperty(typedArrayProto, 'length', typedLength);
  };
  try {
    String.prototype.substring = () => 'patched';
    Uint8Array.prototype.subarray = () => new Uint8Array(0);
    Array.isArray = () => false;
    Buffer.allocUnsafe = () => Buffer.from('patched');
    Buffer.prototype.utf8Write = () => 0;
    Object.defineProperty(ArrayBuffer.prototype, 'byteLength', {
      get: () => 0,
      configurable: true,
    });
    // Typed arrays that claim to be empty: the encoders size their scratch themselves.
    Object.defineProperty(typedArrayProto, 'length', { get: () => 0, configurable: true });
    const got = codecDecodeDirect(wire);
    const bigGot = codecDecodeDirect(bigWire);
    // Each encode on both single-node routes, and as a batch large enough to grow the shape array.
    const again = onEachSingleRoute(() => codecEncodeDirect(sampleMessage(), false));
    const bigAgain = onEachSingleRoute(() => codecEncodeDirect(bigNode, false));
    const batchAgain = codecEncodeBatchDirect(Array(3000).fill(sampleMessage()), false);
    restore();
    assert.deepStrictEqual(got, want);
    assert.deepStrictEqual(again, [wire, wire]);
    assert.deepStrictEqual(bigGot, bigWant);
    assert.deepStrictEqual(bigAgain, [bigWire, bigWire]);
    assert.strictEqual(batchAgain.length, 3000);
    for (const b of batchAgain) assert.deepStrictEqual(b, wire);
  } finally {
    restore();
    Array.isArray = saved.isArray;
    Buffer.allocUnsafe = saved.allocUnsafe;
  }
});

test('a valid node is read once: each getter runs a single time', () => {
  onEachSingleRoute((route) => {
    let reads = 0;
    const node = {
      get tag() {
        reads++;
        return 'a';
      },
      attrs: [
        {
          get k() {
            reads++;
            return 'k';
          },
          v: 'v',
        },
      ],
      get text() {
        reads++;
        return 't';
      },
    };
    codecEncodeDirect(node, false);
    assert.strictEqual(reads, 3, route);
  });
});

test('the codec works in worker threads, each with its own environment', async () => {
  const { Worker } = require('node:worker_threads');
  const addon = process.env.VEVOD_NATIVE_ADDON || '';
  const src = `
    const { parentPort, workerData } = require('node:worker_threads');
    if (workerData) process.env.VEVOD_NATIVE_ADDON = workerData;
    const n = require(${JSON.stringify(require.resolve('..'))});
    const node = { tag: 'w', attrs: [{ k: 'id', v: '\u00e9' }], children: [{ tag: 'b', attrs: [], bytes: Buffer.from([1, 2]) }] };
    const enc = n.codecEncodeDirect(node, true);
    parentPort.postMessage({ enc, dec: n.codecDecodeDirect(enc), json: n.codecDecodeNode(enc) });`;
  const results = await Promise.all(
    [0, 1].map(
      () =>
        new Promise((resolve, reject) => {
          const w = new Worker(src, { eval: true, workerData: addon });
          w.once('message', resolve);
          w.once('error', reject);
        }),
    ),
  );
  const node = {
    tag: 'w',
    attrs: [{ k: 'id', v: '\u00e9' }],
    children: [{ tag: 'b', attrs: [], bytes: Buffer.from([1, 2]) }],
  };
  for (const r of results) {
    assert.deepStrictEqual(codecDecodeDirect(Buffer.from(r.enc)), node);
    assert.strictEqual(r.json, codecDecodeNode(codecEncodeDirect(node, false)));
    assert.deepStrictEqual(r.dec.tag, 'w');
  }
});

test('a getter that calls the codec while a node is read does not disturb the outer call', () => {
  const inner = {
    tag: 'in',
    attrs: [
      { k: 'xyz', v: 'value' },
      { k: 'q', v: '' },
    ],
    children: [{ tag: 'b', attrs: [], bytes: Buffer.from([1]) }],
  };
  const innerWire = codecEncodeDirect(inner, false);
  let nested;
  const outer = {
    tag: 'outer',
    attrs: [{ k: 'a', v: '1' }],
    get children() {
      nested = [
        codecEncodeDirect(inner, true),
        codecDecodeDirect(innerWire),
        codecEncodeBatchDirect([inner, inner], false),
      ];
      return [{ tag: 'kid', attrs: [], text: 'after' }];
    },
  };
  const plainOuter = {
    tag: 'outer',
    attrs: [{ k: 'a', v: '1' }],
    children: [{ tag: 'kid', attrs: [], text: 'after' }],
  };
  const plainWire = codecEncodeDirect(plainOuter, false);
  onEachSingleRoute((route) => {
    nested = undefined;
    assert.deepStrictEqual(codecEncodeDirect(outer, false), plainWire, route);
    assert.deepStrictEqual(codecDecodeDirect(nested[0]), normalized(inner), route);
    assert.deepStrictEqual(nested[1], normalized(inner), route);
    assert.deepStrictEqual(nested[2], [innerWire, innerWire], route);
  });
  assert.deepStrictEqual(
    codecEncodeBatchDirect([outer, plainOuter], false),
    [innerWire, innerWire].map(() => codecEncodeDirect(plainOuter, false)),
  );
});

// The single-node encoder and the batch encoder are separate routes; every
// node, valid or not, must give the same bytes or the same error on both.
function outcome(fn) {
  try {
    return { bytes: fn() };
  } catch (e) {
    return { message: e.message, code: e.code };
  }
}

// codecEncodeDirect itself has two routes, picked by the size of the
// previous result on this thread: the compiled encoder after a small one,
// the flattener and the native encoder after a large one. onEachSingleRoute
// runs `fn` once on each.
function onEachSingleRoute(fn) {
  codecEncodeDirect({ tag: 'small', attrs: [] }, false);
  const small = fn('after a small node');
  codecEncodeDirect({ tag: 'large', attrs: [], text: 'x'.repeat(8192) }, false);
  const large = fn('after a large node');
  return [small, large];
}

function sameOnBothRoutes(node, label) {
  for (const compress of [false, true]) {
    const batch = outcome(() => codecEncodeBatchDirect([node], compress)[0]);
    onEachSingleRoute((route) => {
      const single = outcome(() => codecEncodeDirect(node, compress));
      assert.deepStrictEqual(single, batch, `${label} (compress ${compress}, ${route})`);
    });
  }
}

test('single and batch encoding agree on generated nodes', () => {
  let seed = 12345;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return (seed >>> 8) % n;
  };
  // Units chosen around the places where UTF-16 and UTF-8 order or length differ.
  const units = [
    0x61, 0x62, 0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xe000, 0xfffd,
    0xffff,
  ];
  const str = () => {
    let s = '';
    const n = rnd(8) === 0 ? 36 + rnd(8) : rnd(5);
    for (let i = 0; i < n; i++) s += String.fromCharCode(units[rnd(units.length)]);
    return s;
  };
  const gen = (d) => {
    const attrs = [];
    const na = rnd(5);
    for (let i = 0; i < na; i++) attrs.push({ k: rnd(3) ? str() : 'k', v: str() });
    const node = { tag: str(), attrs };
    const kind = d > 3 ? rnd(3) : rnd(5);
    if (kind === 1) node.text = str();
    else if (kind === 2) node.bytes = Buffer.from([rnd(256), rnd(256)]).subarray(rnd(3));
    else if (kind >= 3) node.children = Array.from({ length: rnd(4) }, () => gen(d + 1));
    if (rnd(8) === 0) node.text = str(); // a losing or winning extra content
    return node;
  };
  for (let i = 0; i < 400; i++) sameOnBothRoutes(gen(0), `generated node ${i}`);
});

test('single and batch encoding agree at the codec limits and their error order', () => {
  const many = (n, f) => Array.from({ length: n }, (_, i) => f(i));
  const big = 'x'.repeat(1 << 20);
  const cases = {
    'depth 64': chain(64),
    'depth 65': chain(65),
    'depth 65 beside a later bad node': {
      tag: 'r',
      attrs: [],
      children: [chain(65), { attrs: [] }],
    },
    'empty children at the last level': (() => {
      const c = chain(64);
      let n = c;
      while (n.children) n = n.children[0];
      n.children = [];
      return c;
    })(),
    '16384 nodes': { tag: 'r', attrs: [], children: many(16383, () => ({ tag: 'c', attrs: [] })) },
    '16385 nodes': { tag: 'r', attrs: [], children: many(16384, () => ({ tag: 'c', attrs: [] })) },
    'too many nodes, then too deep': {
      tag: 'r',
      attrs: [],
      children: [...many(16384, () => ({ tag: 'c', attrs: [] })), chain(70)],
    },
    '65535 attributes': { tag: 'r', attrs: many(65535, (i) => ({ k: `k${i}`, v: '' })) },
    '65536 attributes': { tag: 'r', attrs: many(65536, (i) => ({ k: `k${i}`, v: '' })) },
    '65536 unsorted attributes with one repeat': {
      tag: 'r',
      attrs: many(65536, (i) => ({ k: `k${(i * 7919) % 65535}`, v: `${i}` })),
    },
    'size at the limit': { tag: '', attrs: [], text: 'y'.repeat(4194304 - 1 - 4 - 2 - 1 - 4) },
    'size one past the limit': {
      tag: '',
      attrs: [],
      text: 'y'.repeat(4194304 - 1 - 4 - 2 - 1 - 4 + 1),
    },
    'too large, then too deep': {
      tag: 'r',
      attrs: [],
      children: [...many(5, () => ({ tag: 'b', attrs: [], text: big })), chain(65)],
    },
    'too large, then too many attributes': {
      tag: 'r',
      attrs: [],
      children: [
        ...many(5, () => ({ tag: 'b', attrs: [], text: big })),
        { tag: 'a', attrs: many(65536, (i) => ({ k: `k${i}`, v: '' })) },
        chain(65),
      ],
    },
    'too large, then attributes that repeat down to the limit': {
      tag: 'r',
      attrs: [],
      children: [
        ...many(5, () => ({ tag: 'b', attrs: [], text: big })),
        { tag: 'a', attrs: many(65536, (i) => ({ k: `k${i % 65535}`, v: '' })) },
        chain(65),
      ],
    },
  };
  for (const [label, node] of Object.entries(cases)) sameOnBothRoutes(node, label);
  throwsWith(
    () => codecEncodeDirect(cases['too large, then too deep'], false),
    'Node depth exceeds maximum (64)',
    'GenericFailure',
  );
  throwsWith(
    () => codecEncodeDirect(cases['depth 65 beside a later bad node'], false),
    'Missing field `tag` on JsBinaryNode.children',
    'InvalidArg',
  );
  assert.strictEqual(codecEncodeDirect(cases['size at the limit'], false).length, 4194305);
});

// The object a decoded node must be, built from the JSON route (the native
// tree and its JSON writer), which shares nothing with the object builder.
function fromJsonForm(j) {
  const out = { tag: j.tag, attrs: Object.entries(j.attrs).map(([k, v]) => ({ k, v })) };
  const c = j.content;
  if (c.type === 'Text') out.text = c.value;
  else if (c.type === 'Bytes') out.bytes = Buffer.from(c.value);
  else if (c.type === 'Children') out.children = c.value.map(fromJsonForm);
  return out;
}

test('decoded objects agree with the JSON route on repeated strings, wide text and many bytes', () => {
  const user = (i, extra) => ({
    tag: i % 7 === 3 ? 'us\u00e9r' : 'user',
    attrs: [
      { k: 'jid', v: `4915${1000000 + i}@s.example.net` },
      { k: 'status', v: i % 2 ? 'available' : 'away' },
      { k: 't', v: String(1700000000 + i) },
      ...extra,
    ],
    ...(i % 3 === 0
      ? { bytes: Buffer.alloc(i % 40, i) }
      : { text: i % 3 === 1 ? 'about' : `about ${i}` }),
  });
  const trees = {
    'ASCII list': {
      tag: 'iq',
      attrs: [{ k: 'id', v: '1' }],
      children: Array.from({ length: 60 }, (_, i) => user(i * 3 + 1, [])),
    },
    'mixed list': {
      tag: 'iq',
      attrs: [{ k: 'id', v: '1' }],
      children: Array.from({ length: 60 }, (_, i) =>
        user(i, i === 40 ? [{ k: 'n\u00e4me', v: '\u{1f600}' }] : []),
      ),
    },
    'large bytes between small ones': {
      tag: 'm',
      attrs: [],
      children: [
        user(0, []),
        { tag: 'big', attrs: [], bytes: Buffer.alloc(70000, 7) },
        user(3, []),
      ],
    },
  };
  for (const [label, tree] of Object.entries(trees)) {
    const wire = codecEncodeDirect(tree, false);
    const want = fromJsonForm(JSON.parse(codecDecodeNode(wire)));
    assert.deepStrictEqual(codecDecodeDirect(wire), want, label);
    assert.deepStrictEqual(codecDecodeDirect(codecEncodeDirect(tree, true)), want, label);
    assert.deepStrictEqual(
      codecDecodeBatchDirect([wire, A_EMPTY, wire]),
      [want, { tag: 'a', attrs: [] }, want],
      label,
    );
  }
});

test('decoded bytes are Buffers of their own, unchanged by later calls and by each other', () => {
  const node = (n, fill) => ({
    tag: 'b',
    attrs: [],
    children: [
      { tag: 'x', attrs: [], bytes: Buffer.alloc(n, fill) },
      { tag: 'y', attrs: [], bytes: Buffer.alloc(3, fill + 1) },
    ],
  });
  // Enough calls to use up more than one shared region, and sizes on both
  // sides of the one that gets memory of its own.
  const kept = [];
  for (let i = 0; i < 400; i++) {
    const n = [0, 1, 200, 5000, 16383, 16384, 40000][i % 7];
    const wire = codecEncodeDirect(node(n, i & 0x7f), false);
    const got = codecDecodeDirect(wire);
    wire.fill(0xee); // the input may change right after the call
    kept.push([n, i & 0x7f, got]);
  }
  for (const [n, fill, got] of kept) {
    const [x, y] = got.children.map((c) => c.bytes);
    assert.strictEqual(Object.getPrototypeOf(x), Buffer.prototype);
    assert.deepStrictEqual(x, Buffer.alloc(n, fill));
    assert.deepStrictEqual(y, Buffer.alloc(3, fill + 1));
    assert.strictEqual(x.byteOffset % 8, 0, 'aligned as pooled Buffers are');
    x.fill(0xff); // writing one result touches no other
    assert.deepStrictEqual(y, Buffer.alloc(3, fill + 1));
  }
  for (const [n, , got] of kept)
    assert.deepStrictEqual(got.children[0].bytes, Buffer.alloc(n, 0xff));
});

// Children lists in which siblings repeat one structure (tag, keys, content
// kind), as the decoder meets them in lists of users or receipts.
function runList(count, na, kind, tag = 'u') {
  return {
    tag: 'r',
    attrs: [],
    children: Array.from({ length: count }, (_, i) => {
      const node = {
        tag,
        attrs: Array.from({ length: na }, (_, j) => ({
          k: `k${j}`,
          v: j === 1 ? 'same' : `${i}.${j}`,
        })),
      };
      if (kind === 'text') node.text = i % 2 ? '' : `text ${i} caf\u00e9`.slice(0, 6 + (i % 9));
      if (kind === 'bytes') node.bytes = Buffer.alloc(i % 4, i);
      return node;
    }),
  };
}

test('siblings of one structure decode as the JSON route has them, for every attribute count and kind', () => {
  for (const kind of ['text', 'bytes', 'empty']) {
    for (let na = 0; na <= 10; na++) {
      const tree = runList(12, na, kind);
      // The structure changes midway and back: a different tag, then a
      // different key.
      tree.children.splice(5, 0, { ...tree.children[5], tag: 'v' });
      if (na > 0)
        tree.children.splice(8, 0, {
          ...tree.children[8],
          attrs: [{ k: 'other', v: '1' }, ...tree.children[8].attrs.slice(1)],
        });
      const wire = codecEncodeDirect(tree, false);
      const want = fromJsonForm(JSON.parse(codecDecodeNode(wire)));
      const label = `${kind}, ${na} attributes`;
      assert.deepStrictEqual(codecDecodeDirect(wire), want, label);
      assert.deepStrictEqual(codecDecodeBatchDirect([wire, wire]), [want, want], label);
    }
  }
});

test('a setter on an array index sees the same calls inside a run as outside one, and may re-enter the codec', () => {
  // Six attributes: the sixth goes through the index-5 setter, as when each
  // of the siblings is decoded on its own.
  const runTree = runList(4, 6, 'text');
  const runWire = codecEncodeDirect(runTree, false);
  const loneWires = runTree.children.map((c) => codecEncodeDirect(c, false));
  const innerWire = codecEncodeDirect(runList(3, 2, 'text', 'inner'), false);
  const wantRun = codecDecodeDirect(runWire);
  const wantInner = codecDecodeDirect(innerWire);
  // Logged into strings and a Map: an array would itself reach index 5.
  let seen = '';
  const nested = new Map();
  let reenter = false;
  Object.defineProperty(Array.prototype, '5', {
    configurable: true,
    set(v) {
      seen += `${v.k}=${v.v}@${this.length};`;
      if (reenter) nested.set(nested.size, codecDecodeDirect(innerWire));
      Object.defineProperty(this, '5', {
        value: v,
        writable: true,
        enumerable: true,
        configurable: true,
      });
    },
  });
  let run, lone, again, runSeen, loneSeen;
  try {
    run = codecDecodeDirect(runWire);
    runSeen = seen;
    seen = '';
    lone = loneWires.map((w) => codecDecodeDirect(w));
    loneSeen = seen;
    reenter = true;
    again = codecDecodeDirect(runWire);
  } finally {
    delete Array.prototype[5];
  }
  assert.strictEqual(runSeen, 'k5=0.5@5;k5=1.5@5;k5=2.5@5;k5=3.5@5;');
  assert.strictEqual(loneSeen, runSeen);
  assert.deepStrictEqual(run, wantRun);
  assert.deepStrictEqual(lone, wantRun.children);
  // Each nested decode ran while the outer one was inside its run.
  assert.deepStrictEqual(again, wantRun);
  assert.deepStrictEqual([...nested.values()], [wantInner, wantInner, wantInner, wantInner]);
});

test('remembered strings do not pass through a setter on an array index', () => {
  // No list here reaches index 5, but the decoder remembers more than six
  // repeated strings: a setter that drops index-5 writes must not lose one.
  const tree = {
    tag: 'root',
    attrs: [],
    children: Array.from({ length: 5 }, (_, g) => ({
      tag: 'group',
      attrs: [{ k: 'gid', v: `g${g % 2}` }],
      children: Array.from({ length: 5 }, (_, i) => ({
        tag: `leaf${(g + i) % 4}`,
        attrs: [
          { k: `key${i % 3}`, v: `value${(g * i) % 5}` },
          { k: 'zz', v: 'same value' },
        ],
        text: `text ${g} ${i}`,
      })),
    })),
  };
  const wire = codecEncodeDirect(tree, false);
  assert.ok(wire.length >= 512, 'large enough for the decoder to look for repeats');
  const want = codecDecodeDirect(wire);
  let dropped = 0;
  Object.defineProperty(Array.prototype, '5', {
    configurable: true,
    set() {
      dropped++;
    },
  });
  let got;
  try {
    got = codecDecodeDirect(wire);
  } finally {
    delete Array.prototype[5];
  }
  assert.strictEqual(dropped, 0);
  assert.deepStrictEqual(got, want);
  assert.deepStrictEqual(want, normalized(tree));

  // A build nested in one that remembers strings (through a setter on the
  // sixth child) remembers its own, and neither call's strings show up in
  // a later call that remembers different ones.
  const other = {
    tag: 'other',
    attrs: [],
    children: Array.from({ length: 12 }, (_, i) => ({
      tag: `item${i % 2}`,
      attrs: [
        { k: 'state', v: `s${i % 3}` },
        { k: 'kind', v: 'another value' },
      ],
      text: `#${i}`,
    })),
  };
  const otherWire = codecEncodeDirect(other, false);
  assert.ok(otherWire.length >= 512);
  const wantOther = normalized(other);
  const outer = {
    tag: 'outer',
    attrs: [],
    children: Array.from({ length: 8 }, (_, i) => tree.children[i % 5]),
  };
  const outerWire = codecEncodeDirect(outer, false);
  let nestedGot;
  Object.defineProperty(Array.prototype, '5', {
    configurable: true,
    set(v) {
      if (nestedGot === undefined) {
        nestedGot = null; // the nested build writes a sixth child too
        nestedGot = codecDecodeDirect(otherWire);
      }
      Object.defineProperty(this, '5', {
        value: v,
        writable: true,
        enumerable: true,
        configurable: true,
      });
    },
  });
  let outerGot;
  try {
    outerGot = codecDecodeDirect(outerWire);
  } finally {
    delete Array.prototype[5];
  }
  assert.deepStrictEqual(outerGot, normalized(outer));
  assert.deepStrictEqual(nestedGot, wantOther);
  assert.deepStrictEqual(codecDecodeDirect(otherWire), wantOther);
  assert.deepStrictEqual(codecDecodeDirect(wire), want);
  assert.deepStrictEqual(codecDecodeBatchDirect([otherWire, wire]), [wantOther, want]);
});

test('attributes reach the wire in key byte order, the last of each key kept, on every count and order', () => {
  const utf8Order = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  const lists = {
    'ten reversed': Array.from({ length: 10 }, (_, i) => `k${9 - i}`),
    'forty shuffled': Array.from({ length: 40 }, (_, i) => `key${(i * 17) % 40}`),
    'shared three-byte prefixes': ['abcx', 'abc', 'abcd', 'abca', 'ab', 'abc\u0000', 'abc'],
    'duplicates and empty keys': ['b', '', 'a', 'b', '', 'a', 'c'],
    'UTF-16 and UTF-8 orders differ': ['\uff61', '\u{10000}', '\ue000', '\ud7ff', 'z'],
    'lone surrogates become one key': ['\ud800', 'x', '\udc00', '\ufffd'],
    'in order already': ['a', 'b', 'c', 'd'],
  };
  for (const [label, keys] of Object.entries(lists)) {
    const attrs = keys.map((k, i) => ({ k, v: `v${i}` }));
    const node = {
      tag: 'n',
      attrs,
      children: [{ tag: 'c', attrs: [...attrs].reverse(), text: 't' }],
    };
    sameOnBothRoutes(node, label);
    // Expected: one attribute per distinct UTF-8 key, the last given value.
    const want = new Map();
    for (const a of attrs) want.set(Buffer.from(a.k).toString('hex'), a.v);
    const order = [...want.keys()].sort((a, b) =>
      utf8Order(Buffer.from(a, 'hex'), Buffer.from(b, 'hex')),
    );
    const got = codecDecodeDirect(codecEncodeDirect(node, false));
    assert.deepStrictEqual(
      got.attrs.map((a) => Buffer.from(a.k).toString('hex')),
      order,
      label,
    );
    assert.deepStrictEqual(
      got.attrs.map((a) => a.v),
      order.map((k) => want.get(k)),
      label,
    );
  }
});

test('an encoded Buffer keeps its bytes whatever the later calls do', () => {
  // Results share arenas: each must stay as it was returned while later
  // calls fill the arena, move to fresh ones, fail, are declined, compress,
  // re-enter from a getter or take the large-node route.
  const kept = [];
  const keep = (b) => kept.push([b, Buffer.from(b)]);
  const inner = { tag: 'inner', attrs: [{ k: 'x', v: 'y' }], text: 'z' };
  const reentrant = {
    tag: 'outer',
    attrs: [],
    get text() {
      keep(codecEncodeDirect(inner, false));
      return 'after';
    },
  };
  for (let i = 0; i < 3000; i++) {
    const n = {
      tag: `t${i}`,
      attrs: [
        { k: 'b', v: String(i) },
        { k: 'a', v: 'x'.repeat(i % 50) },
      ],
      bytes: Buffer.alloc(i % 300, i),
    };
    keep(codecEncodeDirect(n, false));
    switch (i % 7) {
      case 0:
        assert.throws(() => codecEncodeDirect({ tag: 'bad', attrs: [{ k: 1, v: 'x' }] }, false));
        break;
      case 1:
        assert.throws(() => codecEncodeDirect(chain(65), false), /depth/);
        break;
      case 2:
        codecEncodeDirect(n, true);
        break;
      case 3:
        keep(codecEncodeDirect(reentrant, false));
        break;
      case 4:
        if (i % 500 === 4)
          keep(codecEncodeDirect({ tag: 'big', attrs: [], text: 'q'.repeat(70000) }, false));
        break;
      default:
        break;
    }
  }
  for (const [b, copy] of kept) {
    assert.ok(Buffer.isBuffer(b));
    assert.deepStrictEqual(b, copy);
  }
  assert.deepStrictEqual(
    codecDecodeDirect(kept[1][0]),
    normalized({
      tag: 't1',
      attrs: [
        { k: 'b', v: '1' },
        { k: 'a', v: 'x' },
      ],
      bytes: Buffer.alloc(1, 1),
    }),
  );
});

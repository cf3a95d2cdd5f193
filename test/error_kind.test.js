'use strict';
// The `kind` of every thrown Error and rejection: one case per family the
// exports can be made to raise, each checked for its unchanged `code` and
// `message` and its kind.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('..');

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'error-kind-'));
test.after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));
// A store path in a folder of its own.
const freshPath = () => path.join(fs.mkdtempSync(path.join(tmpRoot, 'store-')), 'store.db');

function check(e, want) {
  assert.ok(e instanceof Error, `not an Error: ${e}`);
  assert.strictEqual(e.code, want.code);
  if (want.message instanceof RegExp) assert.match(e.message, want.message);
  else assert.strictEqual(e.message, want.message);
  assert.strictEqual(e.kind, want.kind);
}

// A store whose log holds two flushed commits, its files as they stood
// before close (no checkpoint since), then closed.
function storeFiles() {
  const p = freshPath();
  const h = native.openSessionStore(p, 'pw');
  native.sessionCreate(h, 'acc', 'x');
  for (let i = 1; i <= 2; i++) {
    native.sessionPutSignal(h, 'acc', `peer${i}`, Buffer.from(`record ${i}`));
    native.sessionFlushAccount(h, 'acc');
  }
  const files = [fs.readFileSync(p), fs.readFileSync(`${p}.wal`)];
  native.closeSessionStore(h);
  return { p, files };
}

// A copy of the store with a byte flipped inside the log's first frame.
function damagedStore() {
  const { files } = storeFiles();
  const p = freshPath();
  fs.writeFileSync(p, files[0]);
  const log = Buffer.from(files[1]);
  const len = log.readUInt32LE(0);
  log[8 + (len >> 1)] ^= 0x01;
  fs.writeFileSync(`${p}.wal`, log);
  return p;
}

// Runs steps(h) on a fresh Noise state, destroyed afterwards.
function withNoise(steps) {
  const h = native.noiseCreate(Buffer.alloc(0));
  try {
    steps(h);
  } finally {
    native.noiseDestroy(h);
  }
}

let deep = { tag: 'n', attrs: [] };
for (let i = 0; i < 64; i++) deep = { tag: 'n', attrs: [], children: [deep] };

// Failures met both thrown and as rejections.
const failure = (code, message, kind) => ({ code, message, kind });
const INVALID_STORE_HANDLE = failure('GenericFailure', 'Invalid store handle', 'InvalidHandle');
const NOT_A_U32 = failure(
  'NumberExpected',
  'Failed to convert a value of type String to an unsigned 32-bit integer (u32)',
  'InvalidArgument',
);
const WRONG_PASSPHRASE = failure(
  'GenericFailure',
  'Wrong passphrase for this store',
  'WrongPassphrase',
);
const DAMAGED_LOG = failure(
  'GenericFailure',
  /^Database error: Storage corruption: Log is damaged at offset 0: /,
  'Corruption',
);

const IN_USE =
  /^Database error: I\/O error: Store in use: .* is open in another handle, in this process or another$/;

const cases = [
  {
    name: 'a store handle that is not open',
    run: () => native.sessionCreate(0xfffffff0, 'a', 'b'),
    want: INVALID_STORE_HANDLE,
  },
  {
    name: 'a Noise handle that is not open',
    run: () => native.noiseFinish(0xfffffff0),
    want: { code: 'GenericFailure', message: 'Invalid noise handle', kind: 'InvalidHandle' },
  },
  {
    name: 'an argument of the wrong type',
    run: () => native.sessionCreate('one', 'a', 'b'),
    want: NOT_A_U32,
  },
  {
    name: 'a key of the wrong size',
    run: () => native.cryptoX25519Ecdh(Buffer.alloc(3), Buffer.alloc(32)),
    want: { code: 'GenericFailure', message: 'Keys must be 32 bytes', kind: 'InvalidArgument' },
  },
  {
    name: 'a media key of the wrong size',
    run: () => native.mediaEncrypt(Buffer.alloc(3), 'info', Buffer.alloc(1)),
    want: { code: 'GenericFailure', message: 'mediaKey must be 32 bytes', kind: 'InvalidArgument' },
  },
  {
    name: 'a node object missing a field',
    run: () => native.codecEncodeDirect({ tag: 'a' }, false),
    want: { code: 'InvalidArg', message: 'Missing field `attrs`', kind: 'InvalidArgument' },
  },
  {
    name: 'an id holding a lone surrogate',
    run: () => native.sessionCreate(0xfffffff0, 'a\ud800', 'b'),
    want: {
      code: 'GenericFailure',
      message: 'Invalid account id: it holds a lone UTF-16 surrogate at index 1',
      kind: 'InvalidArgument',
    },
  },
  {
    name: 'garbage to the decoder',
    run: () => native.codecDecodeDirect(Buffer.from([0, 1, 2])),
    want: { code: 'GenericFailure', message: 'Unexpected EOF in binary node', kind: 'Codec' },
  },
  {
    name: 'a node past the depth limit (the compiled encoder)',
    run: () => native.codecEncodeDirect(deep, false),
    want: { code: 'GenericFailure', message: 'Node depth exceeds maximum (64)', kind: 'Codec' },
  },
  {
    name: 'a node past the depth limit (the native encoder, compressing)',
    run: () => native.codecEncodeDirect(deep, true),
    want: { code: 'GenericFailure', message: 'Node depth exceeds maximum (64)', kind: 'Codec' },
  },
  {
    name: 'malformed node JSON',
    run: () => native.codecEncodeNode('{x', false),
    want: {
      code: 'GenericFailure',
      message: 'key must be a string at line 1 column 2',
      kind: 'Codec',
    },
  },
  {
    name: 'a Noise message that does not authenticate',
    run: () =>
      withNoise((h) => {
        native.noiseMixKey(h, Buffer.alloc(32, 1));
        native.noiseDecrypt(h, Buffer.alloc(20));
      }),
    want: {
      code: 'GenericFailure',
      message: 'AES-GCM authentication failed',
      kind: 'AuthenticationFailed',
    },
  },
  {
    name: 'a Noise step after the handshake finished',
    run: () =>
      withNoise((h) => {
        native.noiseFinish(h);
        native.noiseFinish(h);
      }),
    want: { code: 'GenericFailure', message: 'Noise handshake already finished', kind: 'Noise' },
  },
  {
    name: 'a Noise peer key of the wrong size',
    run: () => withNoise((h) => native.noiseDhStatic(h, Buffer.alloc(31))),
    want: { code: 'GenericFailure', message: 'Invalid 32-byte peer key', kind: 'InvalidArgument' },
  },
  {
    name: 'a Noise frame past its length limit',
    run: () => native.noiseFrameEncode(Buffer.alloc(1 << 24)),
    want: {
      code: 'GenericFailure',
      message: 'Noise frame exceeds 3-byte length limit',
      kind: 'Noise',
    },
  },
  {
    name: 'an account that does not exist',
    run: () => {
      const h = native.openSessionStore(freshPath(), 'pw');
      try {
        native.sessionFlushAccount(h, 'nobody');
      } finally {
        native.closeSessionStore(h);
      }
    },
    want: { code: 'GenericFailure', message: 'Account not found: nobody', kind: 'AccountNotFound' },
  },
  {
    name: 'a wrong passphrase',
    run: () => native.openSessionStore(storeFiles().p, 'wrong'),
    want: WRONG_PASSPHRASE,
  },
  {
    name: 'a store open in another handle',
    run: () => {
      const p = freshPath();
      const h = native.openSessionStore(p, 'pw');
      try {
        native.openSessionStore(p, 'pw');
      } finally {
        native.closeSessionStore(h);
      }
    },
    want: { code: 'GenericFailure', message: IN_USE, kind: 'StoreInUse' },
  },
  {
    name: 'a damaged log',
    run: () => native.openSessionStore(damagedStore(), 'pw'),
    want: DAMAGED_LOG,
  },
  {
    name: 'a file operation the system refuses',
    run: () => {
      const file = path.join(fs.mkdtempSync(path.join(tmpRoot, 'file-')), 'plain');
      fs.writeFileSync(file, 'x');
      native.openSessionStore(path.join(file, 'store.db'), 'pw');
    },
    want: {
      code: 'GenericFailure',
      message: 'Database error: I/O error: Not a directory',
      kind: 'Io',
    },
  },
];

test('every family of failure carries its kind beside its code and message', async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.throws(c.run, (e) => {
        check(e, c.want);
        return true;
      });
    });
  }
});

test('a rejected promise carries the kind as the thrown Error does', async (t) => {
  const asyncCases = [
    {
      name: 'a store handle that is not open',
      run: () => native.sessionCreateAsync(0xfffffff0, 'a', 'b'),
      want: INVALID_STORE_HANDLE,
    },
    {
      name: 'an argument conversion',
      run: () => native.sessionFlushAllAsync('one'),
      want: NOT_A_U32,
    },
    {
      name: 'a wrong passphrase (settled from the store thread)',
      run: () => native.openSessionStoreAsync(storeFiles().p, 'wrong'),
      want: WRONG_PASSPHRASE,
    },
    {
      name: 'a damaged log (settled from the store thread)',
      run: () => native.openSessionStoreAsync(damagedStore(), 'pw'),
      want: DAMAGED_LOG,
    },
  ];
  for (const c of asyncCases) {
    await t.test(c.name, async () => {
      await assert.rejects(c.run(), (e) => {
        check(e, c.want);
        return true;
      });
    });
  }
});

test("a program's own exception passes through untouched, without a kind", () => {
  const mine = new RangeError('mine');
  const node = {
    get tag() {
      throw mine;
    },
    attrs: [],
  };
  for (const compress of [false, true]) {
    assert.throws(
      () => native.codecEncodeDirect(node, compress),
      (e) => e === mine && !('kind' in e),
    );
  }
});

// The kinds as the binding defines them: the X(Name) entries of the one list
// in error_kind.h that makes both the enum and the names thrown.
function kindsOfTheBinding() {
  const header = fs.readFileSync(
    path.join(__dirname, '..', 'src', 'addon', 'error_kind.h'),
    'utf8',
  );
  const start = header.indexOf('#define ADDON_ERROR_KINDS(X)');
  assert.ok(start >= 0, 'error_kind.h has no ADDON_ERROR_KINDS list');
  const lines = header.slice(start).split('\n');
  const body = lines.slice(0, lines.findIndex((l) => !l.endsWith('\\')) + 1).join('\n');
  return [...body.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/\bX\((\w+)\)/g)].map((m) => m[1]);
}

function kindsOfTheDeclarations() {
  const dts = fs.readFileSync(path.join(__dirname, '..', 'index.d.ts'), 'utf8');
  const union = /export type ErrorKind =([^;]*);/.exec(dts);
  assert.ok(union, 'index.d.ts declares no ErrorKind union');
  return [...union[1].matchAll(/\|\s*'(\w+)'/g)].map((m) => m[1]);
}

// The backticked names in the first column of the README's kind table.
function kindsOfTheReadme() {
  const lines = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8').split('\n');
  const head = lines.indexOf('| kind | when |');
  assert.ok(head >= 0, 'README.md has no kind table');
  const names = [];
  for (const line of lines.slice(head + 2)) {
    if (!line.startsWith('|')) break;
    names.push(...[...line.split('|')[1].matchAll(/`(\w+)`/g)].map((m) => m[1]));
  }
  return names;
}

test('index.d.ts and the README name exactly the kinds the binding has', () => {
  const binding = kindsOfTheBinding();
  assert.ok(binding.includes('InvalidArgument') && binding.at(-1) === 'Internal', `${binding}`);
  assert.strictEqual(new Set(binding).size, binding.length, `a kind listed twice: ${binding}`);
  assert.deepStrictEqual(kindsOfTheDeclarations(), binding);
  const readme = kindsOfTheReadme();
  assert.strictEqual(new Set(readme).size, readme.length, `a kind in two rows: ${readme}`);
  assert.deepStrictEqual([...readme].sort(), [...binding].sort());
  // Every kind the cases above meet is one of them.
  for (const c of cases) assert.ok(binding.includes(c.want.kind), c.want.kind);
});

'use strict';
// Crypto, Noise and media exports against their peers, in one process:
//   node bench/crypto/run.js [--quick] [--rounds N] [--only x25519|xeddsa|transport|media|handshake]
// Every case runs in interleaved rounds (ours, then each peer); the table
// gives the median of the rounds and their spread. VEVOD_NATIVE_ADDON
// selects the addon.
const crypto = require('node:crypto');
const curve = require('curve25519-js');
const native = require('../..');
const noise = require('./node_noise');

const QUICK = process.argv.includes('--quick');
const argAfter = (name) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
};
const ROUNDS = Number(argAfter('--rounds')) || (QUICK ? 3 : 7);
const ONLY = argAfter('--only');
const section = (name) => ONLY === undefined || ONLY === name;
const SLICE_MS = QUICK ? 60 : 250;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
}

// Runs fn repeatedly for about SLICE_MS; returns ops per second. `setup`
// (untimed) may prepare per-batch inputs and returns the batch size.
function measure(fn, batch = 64) {
  let ops = 0;
  let ns = 0n;
  const deadline = Date.now() + SLICE_MS;
  while (Date.now() < deadline) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < batch; i++) fn(i);
    ns += process.hrtime.bigint() - t0;
    ops += batch;
  }
  return ops / (Number(ns) / 1e9);
}

// cases: { name: () => opsPerSecond } measured in interleaved rounds.
// Returns each case's median; the rounds themselves stay in lastRounds for
// the spread columns.
let lastRounds = null;
function compare(cases) {
  const results = Object.fromEntries(Object.keys(cases).map((k) => [k, []]));
  for (let r = 0; r < ROUNDS; r++)
    for (const [k, run] of Object.entries(cases)) results[k].push(run());
  lastRounds = results;
  return Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
}

// The spread of a comparison just made: ours from its lowest to its highest
// round, and the per-round ratio of ours to the target's peer.
function spreadOf(scale, vs) {
  const ours = lastRounds.ours.map((v) => v * scale);
  const s = { lo: Math.min(...ours), hi: Math.max(...ours) };
  if (vs && lastRounds[vs]) {
    const ratios = lastRounds.ours.map((v, i) => v / lastRounds[vs][i]);
    s.ratioLo = Math.min(...ratios);
    s.ratioHi = Math.max(...ratios);
  }
  return s;
}

const rows = [];
function row(what, unit, ours, peers, target, spread) {
  rows.push({ what, unit, ours, peers, target, spread });
}

function fmt(v, unit) {
  if (unit === 'MB/s') return v.toFixed(0);
  return v >= 1000 ? (v / 1000).toFixed(1) + 'k' : v.toFixed(0);
}

async function main() {
  const { x25519: nobleX25519 } = await import('@noble/curves/ed25519.js');

  // ---- X25519 agreement ----
  if (section('x25519')) {
    const a = JSON.parse(native.cryptoX25519Keypair());
    const b = JSON.parse(native.cryptoX25519Keypair());
    const aPriv = Buffer.from(a.privateKeyHex, 'hex');
    const bPub = Buffer.from(b.publicKeyHex, 'hex');
    const aKey = noise.privateKeyFromRaw(aPriv);
    const bKey = noise.publicKeyFromRaw(bPub);
    const r = compare({
      ours: () => measure(() => native.cryptoX25519Ecdh(aPriv, bPub), 32),
      node: () => measure(() => crypto.diffieHellman({ privateKey: aKey, publicKey: bKey }), 32),
      noble: () => measure(() => nobleX25519.getSharedSecret(aPriv, bPub), 4),
    });
    row(
      'cryptoX25519Ecdh',
      'ops/s',
      r.ours,
      { 'node:crypto (cached KeyObjects)': r.node, '@noble/curves': r.noble },
      { abs: 19000 },
    );
  }

  // ---- XEdDSA sign / verify ----
  if (section('xeddsa')) {
    const k = JSON.parse(native.cryptoX25519Keypair());
    const priv = Buffer.from(k.privateKeyHex, 'hex');
    const pub = Buffer.from(k.publicKeyHex, 'hex');
    const msg = crypto.randomBytes(100);
    const sig = native.cryptoXeddsaSign(priv, msg);
    const ed = crypto.generateKeyPairSync('ed25519');
    const edSig = crypto.sign(null, msg, ed.privateKey);
    const rnd = crypto.randomBytes(64);
    const theirSig = curve.sign(priv, msg, rnd);
    const s = compare({
      ours: () => measure(() => native.cryptoXeddsaSign(priv, msg), 32),
      js: () => measure(() => curve.sign(priv, msg, rnd), 1),
      ed: () => measure(() => crypto.sign(null, msg, ed.privateKey), 32),
    });
    row(
      'cryptoXeddsaSign (100 B)',
      'ops/s',
      s.ours,
      { 'curve25519-js': s.js, 'node:crypto Ed25519': s.ed },
      { abs: 20000, vs: 'curve25519-js', ratio: 100 },
    );
    const v = compare({
      ours: () => measure(() => native.cryptoXeddsaVerify(pub, msg, sig), 32),
      js: () => measure(() => curve.verify(pub, msg, theirSig), 1),
      ed: () => measure(() => crypto.verify(null, msg, ed.publicKey, edSig), 32),
    });
    row(
      'cryptoXeddsaVerify (100 B)',
      'ops/s',
      v.ours,
      { 'curve25519-js': v.js, 'node:crypto Ed25519': v.ed },
      { abs: 10000, vs: 'curve25519-js', ratio: 100 },
    );
  }

  // ---- Noise transport ----
  if (section('transport')) {
    // One finished handshake with the node:crypto responder gives the keys
    // both sides use: our send key is the responder's receive key.
    const prologue = Buffer.from('bench');
    const h = native.noiseCreate(prologue);
    const resp = new noise.Responder(prologue, noise.responderStatic());
    const e = native.noiseGetEphPub(h);
    native.noiseAuthenticate(h, e);
    native.noiseAuthenticate(h, Buffer.alloc(0));
    resp.readMessage1(e);
    const m2 = resp.writeMessage2(Buffer.alloc(0));
    const re = m2.subarray(0, 32);
    native.noiseAuthenticate(h, re);
    native.noiseDhEphemeral(h, re);
    native.noiseDhEphemeral(h, native.noiseDecrypt(h, m2.subarray(32, 80)));
    native.noiseDecrypt(h, m2.subarray(80));
    const s3 = native.noiseEncrypt(h, native.noiseGetStaticPub(h));
    native.noiseDhStatic(h, re);
    resp.readMessage3(Buffer.concat([s3, native.noiseEncrypt(h, Buffer.alloc(0))]));
    native.noiseFinish(h);
    const EMPTY = Buffer.alloc(0);

    let oursRecv = 0; // next nonce our state expects from the responder
    let nodeSend = 0;
    let nodeRecv = 0;
    for (const [label, size, ratio] of [
      ['100 B', 100, 3],
      ['1 KB', 1024, 2],
      ['64 KB', 65536, 1.8],
    ]) {
      const pt = crypto.randomBytes(size);
      const batch = size >= 65536 ? 16 : 256;
      const enc = compare({
        ours: () => measure(() => native.noiseEncrypt(h, pt), batch),
        node: () => measure(() => noise.seal(resp.sendKey, nodeSend++, EMPTY, pt), batch),
      });
      row(
        `noiseEncrypt ${label}`,
        'MB/s',
        (enc.ours * size) / 1e6,
        { 'node:crypto AES-256-GCM': (enc.node * size) / 1e6 },
        { vs: 'node:crypto AES-256-GCM', ratio },
        spreadOf(size / 1e6, 'node'),
      );

      // Decryption needs genuine messages at successive nonces: made ahead
      // by the responder (untimed), then consumed by the timed loop.
      // A pool that stays in cache at every size, for both sides alike.
      const pool = size >= 65536 ? 32 : 256;
      const decRound = (decryptOne, nextNonce) => {
        let ops = 0;
        let ns = 0n;
        const deadline = Date.now() + SLICE_MS;
        while (Date.now() < deadline) {
          const n0 = nextNonce(pool);
          const msgs = [];
          for (let i = 0; i < pool; i++) msgs.push(noise.seal(resp.sendKey, n0 + i, EMPTY, pt));
          const t0 = process.hrtime.bigint();
          for (let i = 0; i < pool; i++) decryptOne(msgs[i], n0 + i);
          ns += process.hrtime.bigint() - t0;
          ops += pool;
        }
        return ops / (Number(ns) / 1e9);
      };
      const dec = compare({
        ours: () =>
          decRound(
            (m) => native.noiseDecrypt(h, m),
            (k) => {
              const n = oursRecv;
              oursRecv += k;
              return n;
            },
          ),
        node: () =>
          decRound(
            (m, n) => noise.open(resp.sendKey, n, EMPTY, m),
            (k) => {
              const n = nodeRecv;
              nodeRecv += k;
              return n;
            },
          ),
      });
      row(
        `noiseDecrypt ${label}`,
        'MB/s',
        (dec.ours * size) / 1e6,
        { 'node:crypto AES-256-GCM': (dec.node * size) / 1e6 },
        { vs: 'node:crypto AES-256-GCM', ratio },
        spreadOf(size / 1e6, 'node'),
      );
    }
    native.noiseDestroy(h);
  }

  // ---- mediaEncrypt ----
  if (section('media')) {
    const key = crypto.randomBytes(32);
    const info = 'WhatsApp Image Keys';
    const infoBytes = Buffer.from(info);
    const nodeMedia = (pt) => {
      const m = Buffer.from(crypto.hkdfSync('sha256', key, Buffer.alloc(0), infoBytes, 44));
      const c = crypto.createCipheriv('aes-256-gcm', m.subarray(0, 32), m.subarray(32));
      c.setAAD(infoBytes);
      const body = c.update(pt);
      c.final();
      const enc = Buffer.concat([body, c.getAuthTag()]);
      const digest = crypto.createHash('sha256').update(enc).digest('hex');
      return `{"ciphertextBase64":"${enc.toString('hex')}","sha256Hex":"${digest}"}`;
    };
    for (const [label, size, ratio] of [
      ['1 KB', 1024, null],
      ['1 MB', 1 << 20, 1.5],
    ]) {
      const pt = crypto.randomBytes(size);
      if (native.mediaEncrypt(key, info, pt) !== nodeMedia(pt))
        throw new Error('mediaEncrypt and its peer disagree');
      const batch = size > 100000 ? 2 : 128;
      const r = compare({
        ours: () => measure(() => native.mediaEncrypt(key, info, pt), batch),
        node: () => measure(() => nodeMedia(pt), batch),
      });
      row(
        `mediaEncrypt ${label}`,
        'MB/s',
        (r.ours * size) / 1e6,
        { 'node:crypto pipeline (hkdf+gcm+sha256+hex)': (r.node * size) / 1e6 },
        ratio ? { vs: 'node:crypto pipeline (hkdf+gcm+sha256+hex)', ratio } : null,
      );
    }
  }

  // ---- Full handshake, initiator side only ----
  if (section('handshake')) {
    const prologue = Buffer.from('handshake bench');
    const rs = noise.responderStatic();
    const payload1 = Buffer.alloc(0);
    const payload3 = Buffer.from('client payload');
    const elapsed = (t0) => process.hrtime.bigint() - t0;
    // Each handshake's responder work runs outside the timed segments.
    const oursRound = () => {
      let ns = 0n;
      let ops = 0;
      const deadline = Date.now() + SLICE_MS;
      while (Date.now() < deadline) {
        const resp = new noise.Responder(prologue, rs);
        let t0 = process.hrtime.bigint();
        const h = native.noiseCreate(prologue);
        const e = native.noiseGetEphPub(h);
        native.noiseAuthenticate(h, e);
        native.noiseAuthenticate(h, payload1);
        const m1 = Buffer.concat([e, payload1]);
        ns += elapsed(t0);
        resp.readMessage1(m1);
        const m2 = resp.writeMessage2(Buffer.from('server payload'));
        t0 = process.hrtime.bigint();
        const re = m2.subarray(0, 32);
        native.noiseAuthenticate(h, re);
        native.noiseDhEphemeral(h, re);
        const rsPub = native.noiseDecrypt(h, m2.subarray(32, 80));
        native.noiseDhEphemeral(h, rsPub);
        native.noiseDecrypt(h, m2.subarray(80));
        const encS = native.noiseEncrypt(h, native.noiseGetStaticPub(h));
        native.noiseDhStatic(h, re);
        const m3 = Buffer.concat([encS, native.noiseEncrypt(h, payload3)]);
        native.noiseFinish(h);
        native.noiseDestroy(h);
        ns += elapsed(t0);
        resp.readMessage3(m3);
        ops++;
      }
      return ops / (Number(ns) / 1e9);
    };
    const nodeRound = () => {
      let ns = 0n;
      let ops = 0;
      const deadline = Date.now() + SLICE_MS;
      while (Date.now() < deadline) {
        const resp = new noise.Responder(prologue, rs);
        let t0 = process.hrtime.bigint();
        const init = new noise.Initiator(prologue);
        const m1 = init.writeMessage1(payload1);
        ns += elapsed(t0);
        resp.readMessage1(m1);
        const m2 = resp.writeMessage2(Buffer.from('server payload'));
        t0 = process.hrtime.bigint();
        init.readMessage2(m2);
        const m3 = init.writeMessage3(payload3);
        ns += elapsed(t0);
        resp.readMessage3(m3);
        ops++;
      }
      return ops / (Number(ns) / 1e9);
    };
    const r = compare({ ours: oursRound, node: nodeRound });
    row(
      'XX handshake, initiator side',
      'ops/s',
      r.ours,
      { 'node:crypto initiator': r.node },
      { vs: 'node:crypto initiator', ratio: 2 },
      spreadOf(1, 'node'),
    );
  }

  // ---- table ----
  console.log(`median of ${ROUNDS} interleaved rounds, ${SLICE_MS} ms each`);
  console.log(
    '| case | unit | exports | peers | target | met | spread: exports, ratio per round |',
  );
  console.log('|---|---|---|---|---|---|---|');
  for (const { what, unit, ours, peers, target, spread } of rows) {
    const peerText = Object.entries(peers)
      .map(([k, v]) => `${k} ${fmt(v, unit)} (${(ours / v).toFixed(1)}x)`)
      .join('; ');
    let targetText = '-';
    let met = '-';
    if (target) {
      const parts = [];
      let ok = true;
      if (target.abs) {
        parts.push(`>= ${fmt(target.abs, unit)}`);
        ok = ok && ours >= target.abs;
      }
      if (target.ratio) {
        parts.push(`>= ${target.ratio}x ${target.vs}`);
        ok = ok && ours >= target.ratio * peers[target.vs];
      }
      targetText = parts.join(', ');
      met = ok ? 'yes' : 'NO';
    }
    let spreadText = '-';
    if (spread) {
      spreadText = `${fmt(spread.lo, unit)}-${fmt(spread.hi, unit)}`;
      if (spread.ratioLo !== undefined)
        spreadText += `, ${spread.ratioLo.toFixed(2)}x-${spread.ratioHi.toFixed(2)}x`;
    }
    console.log(
      `| ${what} | ${unit} | ${fmt(ours, unit)} | ${peerText} | ${targetText} | ${met} | ${spreadText} |`,
    );
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

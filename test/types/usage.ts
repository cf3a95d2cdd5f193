// Compiled with `tsc --noEmit` to keep index.d.ts honest: every export is
// called with the argument types the module accepts, results are used as
// their declared types, and misuse is marked as an expected error.
import native = require('../..');
import type {
  AccountJson,
  JsBinaryNode,
  NativeError,
  ErrorKind,
  ProvisioningJson,
  SessionMetricsJson,
} from '../..';

const version: string = native.nativeVersion();

const node: JsBinaryNode = { tag: 'message', attrs: [{ k: 'id', v: '1' }], bytes: Buffer.alloc(3) };
const wire: Buffer = native.codecEncodeDirect(node, false);
const back: JsBinaryNode = native.codecDecodeDirect(wire);
const wires: Buffer[] = native.codecEncodeBatchDirect([node, back], true);
const nodes: JsBinaryNode[] = native.codecDecodeBatchDirect(wires);
const fromJson: Buffer = native.codecEncodeNode(
  '{"tag":"a","attrs":{},"content":{"type":"Empty"}}',
  false,
);
const json: string = native.codecDecodeNode(fromJson);
const jsonWires: Buffer[] = native.codecEncodeBatch('[]', false);
const jsonList: string = native.codecDecodeBatch(jsonWires);
// @ts-expect-error compress is required
native.codecEncodeDirect(node);

const kp = JSON.parse(native.cryptoX25519Keypair()) as {
  privateKeyHex: string;
  publicKeyHex: string;
};
const priv = Buffer.from(kp.privateKeyHex, 'hex');
const pub = Buffer.from(kp.publicKeyHex, 'hex');
const secret: Buffer = native.cryptoX25519Ecdh(priv, pub);
const sig: Buffer = native.cryptoXeddsaSign(priv, Buffer.from('m'));
const ok: boolean = native.cryptoXeddsaVerify(pub, Buffer.from('m'), sig);
const media: string = native.mediaEncrypt(Buffer.alloc(32), 'Image Keys', Buffer.from('x'));

const h: number = native.noiseCreate(Buffer.from('prologue'));
native.noiseAuthenticate(h, native.noiseGetEphPub(h));
native.noiseMixKey(h, Buffer.alloc(32));
native.noiseDhEphemeral(h, pub);
native.noiseDhStatic(h, pub);
native.noiseSetStaticKey(h, priv, pub);
const staticPub: Buffer = native.noiseGetStaticPub(h);
const ct: Buffer = native.noiseEncrypt(h, Buffer.from('hello'));
const pt: Buffer = native.noiseDecrypt(h, ct);
native.noiseFinish(h);
const frame: Buffer = native.noiseFrameEncode(pt, null);
const framed: Buffer = native.noiseFrameEncode(pt);
const destroyed: boolean = native.noiseDestroy(h);
// @ts-expect-error a handle is a number
native.noiseFinish('1');

const store: number = native.openSessionStore('/tmp/x.vdb', 'pass', null, undefined, 1000);
const strong: number = native.openSessionStore('/tmp/y.vdb', 'pass', null, null, null, {
  kdfMemoryBytes: 128 * 1024 * 1024,
  kdfPasses: 3,
});
// @ts-expect-error the options are an object
native.openSessionStore('/tmp/z.vdb', 'pass', null, null, null, 3);
const account = JSON.parse(native.sessionCreate(store, 'a1', 'user@example')) as AccountJson;
const accounts = JSON.parse(native.sessionListAccounts(store)) as AccountJson[];
const prov = JSON.parse(native.sessionProvisionDevice(store, 'a1', 'd1', -1)) as ProvisioningJson;
native.sessionPutSignal(store, 'a1', 'peer', Buffer.alloc(0));
const record: Buffer | null = native.sessionGetSignal(store, 'a1', 'peer');
const n1: number = native.sessionFlushAccount(store, 'a1');
const n2: number = native.sessionFlushAll(store);
native.sessionDestroy(store, 'a1');
const metrics = JSON.parse(native.sessionMetrics(store)) as SessionMetricsJson;
const closed: boolean = native.closeSessionStore(store);

async function asyncForms(): Promise<void> {
  const s: number = await native.openSessionStoreAsync('/tmp/y.vdb', 'pass', 100);
  const a = JSON.parse(await native.sessionCreateAsync(s, 'a1', 'user@example')) as AccountJson;
  const p = JSON.parse(
    await native.sessionProvisionDeviceAsync(s, 'a1', 'd1', 7),
  ) as ProvisioningJson;
  const w1: number = await native.sessionFlushAccountAsync(s, 'a1');
  const w2: number = await native.sessionFlushAllAsync(s);
  const got: Buffer | null = await native.sessionGetSignalAsync(s, 'a1', 'peer');
  const listed = JSON.parse(await native.sessionListAccountsAsync(s)) as AccountJson[];
  const gone: void = await native.sessionDestroyAsync(s, 'a1');
  const shut: boolean = await native.closeSessionStoreAsync(s);
  // @ts-expect-error the async forms resolve, they do not return the value
  const wrong: number = native.sessionFlushAllAsync(s);
  void [a.id, p.deviceId, w1, w2, got, listed, gone, shut, wrong];
}
void asyncForms;

try {
  native.sessionMetrics(store);
} catch (e) {
  const err = e as NativeError;
  const code: string = err.code;
  const kind: ErrorKind = err.kind;
  if (kind === 'StoreInUse' || kind === 'Corruption') void kind;
  // @ts-expect-error: not a kind
  const notAKind: ErrorKind = 'Busy';
  void [code, notAKind];
}

void [version, back, nodes, json, jsonList, secret, ok, media, staticPub, frame, framed, destroyed];
void [
  account.created_at,
  accounts.length,
  prov.registrationId,
  record,
  n1,
  n2,
  metrics.db_reads,
  closed,
];

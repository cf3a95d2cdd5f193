// Made with the build before per-store salts: two accounts, one provisioned
// device, signal records in the snapshot and a flushed tail in the log.
const m = require(process.env.ADDON);
const dir = process.argv[2];
const path = dir + '/store.db';
const rec = (a, p, v) => Buffer.from(`${a}/${p}/v${v}/` + 'x'.repeat(40));
let h = m.openSessionStore(path, 'fixture passphrase');
m.sessionCreate(h, 'alice', 'ident-alice');
m.sessionCreate(h, 'bob', 'ident-bob');
console.log(m.sessionProvisionDevice(h, 'alice', 'device-1', 4242));
for (const p of ['p1', 'p2', 'p3']) m.sessionPutSignal(h, 'alice', p, rec('alice', p, 1));
for (const p of ['q1', 'q2']) m.sessionPutSignal(h, 'bob', p, rec('bob', p, 1));
m.sessionFlushAll(h);
m.closeSessionStore(h);
h = m.openSessionStore(path, 'fixture passphrase');
m.sessionPutSignal(h, 'alice', 'p2', rec('alice', 'p2', 2));
m.sessionPutSignal(h, 'bob', 'q3', rec('bob', 'q3', 1));
m.sessionFlushAll(h);
// exits without closing: the last flush stays in the log

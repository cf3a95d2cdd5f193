'use strict';
// A server store behind a connection pooler in transaction mode (pgbouncer,
// one server connection for every client): handles in two processes contend
// for accounts through it. Each account is written by one handle at a time,
// the other is refused naming the account, a closed handle's accounts pass
// to the other, and every acknowledged flush is on the server.
const test = require('node:test');
const assert = require('node:assert');
const native = require('..');
const { startServer } = require('./pg/server');
const { startPooler } = require('./pg/pooler');
const { startPeer } = require('./pg/peer');

const server = startServer({ fsync: 'off' });
const pooler = startPooler(server, { poolSize: 1 });
test.after(() => {
  pooler.stop();
  server.destroy();
});
let seq = 0;
// A new database: its URL through the pooler and direct.
function freshDb() {
  const name = `pooled_${++seq}`;
  server.createDatabase(name);
  return { pooled: pooler.url(name), direct: server.url(name) };
}
const heldBy = (id) =>
  new RegExp(
    `^Database error: Transaction conflict: Account is held by another handle of this store: ${id}$`,
  );
const refused = (id) => (e) => {
  assert.match(e.message, heldBy(id));
  assert.strictEqual(e.kind, 'TransactionConflict');
  return true;
};

test('through the pooler a second handle cannot write an account the first holds', async () => {
  const { pooled, direct } = freshDb();
  const a = startPeer();
  const b = startPeer();
  try {
    const ha = await a.call('openSessionStore', pooled, 'pass');
    const hb = await b.call('openSessionStore', pooled, 'pass');
    await a.call('sessionCreate', ha, 'acc', 'i');
    await a.call('sessionPutSignal', ha, 'acc', 'p', Buffer.from('from a'));
    assert.strictEqual(await a.call('sessionFlushAccount', ha, 'acc'), 1);
    for (const write of [
      () => b.call('sessionPutSignal', hb, 'acc', 'p', Buffer.from('from b')),
      () => b.call('sessionProvisionDevice', hb, 'acc', 'd', 1),
      () => b.call('sessionDestroy', hb, 'acc'),
    ])
      await assert.rejects(write(), refused('acc'));
    assert.strictEqual(await b.call('sessionFlushAccount', hb, 'acc'), 0);
    // Reads from the database through the pooler, by both handles on the
    // one server session: b's find a's record; the server holds a's only.
    assert.strictEqual(await a.call('sessionGetSignal', ha, 'acc', 'none'), null);
    for (let i = 0; i < 2; i++) {
      assert.deepStrictEqual(
        await b.call('sessionGetSignal', hb, 'acc', 'p'),
        Buffer.from('from a'),
      );
      assert.strictEqual(await a.call('sessionGetSignal', ha, 'acc', `none${i}`), null);
    }
    // a closes: its account passes to b at b's next write.
    assert.strictEqual(await a.call('closeSessionStore', ha), true);
    await b.call('sessionPutSignal', hb, 'acc', 'p', Buffer.from('from b'));
    assert.strictEqual(await b.call('sessionFlushAccountAsync', hb, 'acc'), 1);
    await b.call('closeSessionStore', hb);
    const h = native.openSessionStore(direct, 'pass');
    assert.deepStrictEqual(native.sessionGetSignal(h, 'acc', 'p'), Buffer.from('from b'));
    native.closeSessionStore(h);
  } finally {
    await Promise.all([a.end(), b.end()]);
  }
});

test('two processes contending for accounts through the pooler: one writer each, nothing acknowledged lost', async () => {
  const { pooled, direct } = freshDb();
  native.closeSessionStore(native.openSessionStore(pooled, 'pass')); // the schema, once
  const accounts = ['a0', 'a1', 'a2', 'a3', 'a4', 'a5'];
  const peers = { p: startPeer(), q: startPeer() };
  const acked = []; // {who, account, key, value}
  const writers = new Map(); // account -> the set of peers whose flush of it was acknowledged
  const rounds = 8;
  try {
    const handles = {};
    for (const who of Object.keys(peers))
      handles[who] = await peers[who].call('openSessionStore', pooled, 'pass');
    // Each process, round after round, tries every account: create it when
    // missing, put a record and flush (q asynchronously). A refusal must be
    // the account's conflict; anything acknowledged is noted.
    const contend = async (who, round) => {
      const peer = peers[who];
      const h = handles[who];
      for (const account of accounts) {
        try {
          await peer.call('sessionCreate', h, account, `id-${account}`);
        } catch (e) {
          if (!/duplicate key|already exists/.test(e.message)) refused(account)(e);
        }
        const key = `${who}-r${round}`;
        const value = Buffer.from(`${who}:${account}:${round}`);
        try {
          await peer.call('sessionPutSignal', h, account, key, value);
        } catch (e) {
          refused(account)(e);
          continue;
        }
        const flush = who === 'q' ? 'sessionFlushAccountAsync' : 'sessionFlushAccount';
        assert.strictEqual(await peer.call(flush, h, account), 1);
        acked.push({ who, account, key, value });
        if (!writers.has(account)) writers.set(account, new Set());
        writers.get(account).add(who);
      }
    };
    // Each process first takes half of the accounts on its own, so that
    // both hold some when the contention starts (which one wins an account
    // that both race for is up to timing).
    const half = accounts.length / 2;
    const claimFirst = async (who, mine) => {
      for (const account of mine) {
        await peers[who].call('sessionCreate', handles[who], account, `id-${account}`);
        await peers[who].call(
          'sessionPutSignal',
          handles[who],
          account,
          `${who}-first`,
          Buffer.from(who),
        );
        assert.strictEqual(await peers[who].call('sessionFlushAccount', handles[who], account), 1);
        acked.push({ who, account, key: `${who}-first`, value: Buffer.from(who) });
        writers.set(account, new Set([who]));
      }
    };
    await claimFirst('p', accounts.slice(0, half));
    await claimFirst('q', accounts.slice(half));
    for (let round = 0; round < rounds; round++)
      await Promise.all(Object.keys(peers).map((who) => contend(who, round)));
    for (const account of accounts)
      assert.strictEqual(writers.get(account)?.size, 1, `writers of ${account}`);
    // p closes: q takes over p's accounts and writes all of them.
    const ofP = accounts.filter((a) => writers.get(a).has('p'));
    assert.ok(ofP.length > 0 && ofP.length < accounts.length, 'both processes won accounts');
    await peers.p.call('closeSessionStore', handles.p);
    await contend('q', rounds);
    for (const account of ofP)
      assert.ok(
        acked.some((x) => x.who === 'q' && x.account === account),
        account,
      );
    await peers.q.call('closeSessionStore', handles.q);

    const h = native.openSessionStore(direct, 'pass');
    for (const { account, key, value } of acked)
      assert.deepStrictEqual(native.sessionGetSignal(h, account, key), value, `${account}/${key}`);
    native.closeSessionStore(h);
  } finally {
    await Promise.all(Object.values(peers).map((p) => p.end()));
  }
});

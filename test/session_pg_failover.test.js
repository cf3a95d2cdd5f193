'use strict';
// A server store across a failover: a primary with a synchronous streaming
// standby, the handle given both hosts (target_session_attrs=read-write).
// The primary is stopped and the standby promoted while a flush is under
// way: that flush fails and keeps its records dirty, the next one finds the
// new primary, claims the account again and writes them; every flush
// acknowledged before is there; another handle is still refused the
// account.
const test = require('node:test');
const assert = require('node:assert');
const native = require('..');
const { startServer, startStandby } = require('./pg/server');
const { startPeer } = require('./pg/peer');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the primary stopped and the standby promoted during a flush: nothing acknowledged lost, one writer throughout', async (t) => {
  const primary = startServer({ fsync: 'off' });
  const standby = startStandby(primary, { fsync: 'off' });
  const peer = startPeer();
  t.after(async () => {
    await peer.end();
    standby.destroy();
    primary.destroy();
  });
  // A commit is acknowledged once the standby has it too.
  let sync = '';
  for (let i = 0; i < 100 && sync !== 'streaming|sync'; i++) {
    primary.psql("ALTER SYSTEM SET synchronous_standby_names = '*'");
    primary.psql('SELECT pg_reload_conf()');
    await sleep(50);
    sync = primary.psql('SELECT state, sync_state FROM pg_stat_replication');
  }
  assert.strictEqual(sync, 'streaming|sync');
  primary.psql('CREATE DATABASE failover');
  const hosts = [primary, standby];
  const url =
    `postgresql:///failover?host=${hosts.map((s) => encodeURIComponent(s.dir)).join(',')}` +
    `&port=${hosts.map((s) => s.port).join(',')}&user=postgres&target_session_attrs=read-write`;

  const h = native.openSessionStore(url, 'pass');
  native.sessionCreate(h, 'f', 'if');
  const ph = await peer.call('openSessionStore', url, 'pass');
  const rec = (round, i) => Buffer.from(`round ${round} record ${i} `.repeat(40));
  const acked = [];
  const put = (round, n) => {
    for (let i = 0; i < n; i++) native.sessionPutSignal(h, 'f', `r${round}-${i}`, rec(round, i));
  };
  for (let round = 0; round < 3; round++) {
    put(round, 200);
    assert.strictEqual(await native.sessionFlushAccountAsync(h, 'f'), 200);
    acked.push([round, 200]);
  }
  await assert.rejects(
    peer.call('sessionPutSignal', ph, 'f', 'x', Buffer.from('x')),
    (e) => e.kind === 'TransactionConflict',
  );
  const epochBefore = Number(
    primary.psql("SELECT epoch FROM account_leases WHERE account_id = 'f'", 'failover'),
  );

  // A large flush, under way when the primary goes.
  const big = 20000;
  put(3, big);
  const flushing = native.sessionFlushAccountAsync(h, 'f');
  await sleep(20);
  primary.stop('immediate');
  standby.promote();
  const during = await flushing.then(
    (n) => ({ n }),
    (e) => ({ e }),
  );
  if (during.e) {
    assert.match(during.e.message, /^Database error: I\/O error: /);
    assert.strictEqual(JSON.parse(native.sessionMetrics(h)).dirty_records, big);
    // The next flush reconnects (to the promoted standby) and writes them.
    let written = null;
    for (let i = 0; i < 100 && written === null; i++) {
      try {
        written = await native.sessionFlushAccountAsync(h, 'f');
      } catch (e) {
        assert.match(e.message, /^Database error: I\/O error: /);
        await sleep(50);
      }
    }
    assert.strictEqual(written, big);
  } else {
    assert.strictEqual(during.n, big);
  }
  acked.push([3, big]);
  // Claimed again on the new primary before that write (a new epoch).
  assert.ok(
    Number(standby.psql("SELECT epoch FROM account_leases WHERE account_id = 'f'", 'failover')) >
      epochBefore,
  );
  put(4, 100);
  assert.strictEqual(native.sessionFlushAccount(h, 'f'), 100);
  acked.push([4, 100]);
  // The other handle is still refused, on the new primary.
  let refusal = null;
  for (let i = 0; i < 100 && !refusal; i++) {
    try {
      await peer.call('sessionPutSignal', ph, 'f', 'x', Buffer.from('x'));
      assert.fail('the other handle wrote the account');
    } catch (e) {
      if (e.kind === 'TransactionConflict') refusal = e;
      else await sleep(50);
    }
  }
  assert.match(
    refusal.message,
    /^Database error: Transaction conflict: Account is held by another handle of this store: f$/,
  );
  native.closeSessionStore(h);

  const again = native.openSessionStore(standby.url('failover'), 'pass');
  for (const [round, n] of acked)
    for (const i of [0, 1, Math.floor(n / 2), n - 1])
      assert.deepStrictEqual(native.sessionGetSignal(again, 'f', `r${round}-${i}`), rec(round, i));
  native.closeSessionStore(again);
  const total = acked.reduce((s, [, n]) => s + n, 0);
  assert.strictEqual(
    standby.psql("SELECT count(*) FROM signal_sessions WHERE account_id = 'f'", 'failover'),
    String(total),
  );
});

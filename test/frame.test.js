'use strict';
const test = require('node:test');
const assert = require('node:assert');
const native = require('..');

test('nativeVersion returns the version, ignoring arguments', () => {
  assert.strictEqual(native.nativeVersion(), '0.1.0');
  assert.strictEqual(native.nativeVersion(1, 'x', {}), '0.1.0');
});

test('every export is a plain function property of exports', () => {
  for (const [name, fn] of Object.entries(native)) {
    assert.strictEqual(typeof fn, 'function', name);
  }
});

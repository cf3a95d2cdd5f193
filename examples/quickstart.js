'use strict';
// The main job, end to end.
const native = require('..');

console.log(`vevod native module ${native.nativeVersion()}`);

'use strict';
// What one call of an export comes to, so that a synchronous export and its
// promise-returning twin can be compared: its value, or its error's class,
// code, kind and message. An async form must return a promise and never
// throw.
function errorOf(e) {
  return { err: { error: e instanceof Error, code: e.code, kind: e.kind, message: e.message } };
}

async function outcome(kind, fn) {
  let r;
  try {
    r = fn();
  } catch (e) {
    if (kind === 'async') return { threw: e.message };
    return errorOf(e);
  }
  if (kind === 'async' && !(r instanceof Promise)) return { notPromise: r };
  try {
    return { ok: await r };
  } catch (e) {
    return errorOf(e);
  }
}

module.exports = { outcome };

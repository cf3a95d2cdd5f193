// The built-ins the node scripts call, captured once when the addon compiles
// them, so that later changes to the built-in prototypes (a program
// replacing Array.isArray or a typed array's length getter) do not reach
// the scripts. Evaluates to a function returning them; builder.js,
// flattener.js and encoder.js each take its result.
(function primordials() {
  'use strict';
  const call = Function.prototype.call;
  const substring = call.bind(String.prototype.substring);
  const subarray = call.bind(Uint8Array.prototype.subarray);
  const set = call.bind(Uint8Array.prototype.set);
  const allocUnsafe = Buffer.allocUnsafe;
  const bufferFrom = Buffer.from;
  const isArray = Array.isArray;
  const setPrototypeOf = Object.setPrototypeOf;
  const isView = ArrayBuffer.isView;
  const U32 = Uint32Array;
  const setU32 = call.bind(Uint32Array.prototype.set);
  // The capacity of a typed array, without the (replaceable) length getter
  // of its prototype.
  const taLen = call.bind(
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(U32.prototype), 'length').get,
  );
  // Buffer.from reads the ArrayBuffer's byteLength property; an own one on
  // each ArrayBuffer the bytes are cut from (defined once per ArrayBuffer)
  // keeps a changed ArrayBuffer.prototype getter from being consulted.
  const abLength = call.bind(
    Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get,
  );
  const defineProperty = Object.defineProperty;
  return {
    call,
    substring,
    subarray,
    set,
    allocUnsafe,
    bufferFrom,
    isArray,
    setPrototypeOf,
    isView,
    U32,
    setU32,
    taLen,
    abLength,
    defineProperty,
  };
});

// Turns a flat decode into node objects. Creating objects and properties
// through Node-API takes the runtime's generic path for every property (a
// map transition each time); object and array literals in compiled
// JavaScript take its fastest one and share one hidden class per literal,
// so the objects are made here, in one call per result, from the strings,
// numbers and bytes the native decoder prepared:
//   S  every string the shape does not mark as a repeat, concatenated;
//   L  roots, 1 for an array of them, remembered strings, the offset of the
//      bytes in A, then the shape (see node_codec_flat.h);
//   A  an ArrayBuffer holding this call's bytes contents, which no other
//      call writes to, so each Bytes content becomes a Buffer viewing its
//      own part of it without a copy.
// The helpers it uses are captured when it is compiled, so later changes to
// the built-in prototypes do not reach it.
// Evaluates to a function of the primordials (primordials.js) returning
// build(S, L, A).
(function builder(prims) {
  'use strict';
  const { substring, bufferFrom, setPrototypeOf, abLength, defineProperty } = prims;
  let shielded = null;
  const SAVED = 1 << 26;
  const REPEAT = 1 << 27;
  const RUN = 1 << 28;
  const NONE = [];
  // The state of the build in progress (a nested one saves and restores it).
  let S = '';
  let L = NONE;
  let T = NONE;
  let A = null;
  let base = 0;
  let p = 0;
  let o = 0;
  let building = false;
  function takeStr() {
    const n = L[p++];
    if (n < SAVED) return substring(S, o, (o += n));
    if (n >= REPEAT) return T[n - REPEAT];
    const s = substring(S, o, (o += n & 63));
    T[(n >>> 6) & 0xfffff] = s;
    return s;
  }
  function takeAttr() {
    const k = takeStr();
    return { k, v: takeStr() };
  }
  // Strings are taken as takeStr takes them, written out where speed
  // matters: with the build state in locals, in one expression each (T has
  // no prototype, so remembering a string calls nothing). A node's tag and
  // up to four attributes are taken this way before their objects are made.
  function takeNode() {
    const l = L,
      s = S,
      t = T;
    let q = p,
      u = o,
      n = 0;
    const tag =
      (n = l[q++]) < SAVED
        ? substring(s, u, (u += n))
        : n >= REPEAT
          ? t[n - REPEAT]
          : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
    const na = l[q++];
    let attrs;
    switch (na) {
      case 0:
        attrs = [];
        break;
      case 1: {
        const k0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        attrs = [{ k: k0, v: v0 }];
        break;
      }
      case 2: {
        const k0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const k1 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v1 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        attrs = [
          { k: k0, v: v0 },
          { k: k1, v: v1 },
        ];
        break;
      }
      case 3: {
        const k0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const k1 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v1 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const k2 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v2 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        attrs = [
          { k: k0, v: v0 },
          { k: k1, v: v1 },
          { k: k2, v: v2 },
        ];
        break;
      }
      case 4: {
        const k0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v0 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const k1 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v1 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const k2 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v2 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const k3 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        const v3 =
          (n = l[q++]) < SAVED
            ? substring(s, u, (u += n))
            : n >= REPEAT
              ? t[n - REPEAT]
              : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
        attrs = [
          { k: k0, v: v0 },
          { k: k1, v: v1 },
          { k: k2, v: v2 },
          { k: k3, v: v3 },
        ];
        break;
      }
      default:
        // Assigned one by one, through takeAttr with the state where it
        // keeps it (a setter may build nodes meanwhile).
        p = q;
        o = u;
        attrs = [];
        for (let i = 0; i < na; i++) attrs[i] = takeAttr();
        q = p;
        u = o;
    }
    p = q;
    o = u;
    switch (L[p++]) {
      case 0:
        return { tag, attrs };
      case 1:
        return { tag, attrs, text: takeStr() };
      case 2: {
        const off = L[p++];
        return { tag, attrs, bytes: bufferFrom(A, base + off, L[p++]) };
      }
      default: {
        const n = L[p++];
        let children;
        if (n === 1) {
          children = [takeNode()];
        } else {
          children = [];
          let i = 0;
          while (i < n) {
            children[i] = takeNode();
            if (++i < n && L[p] === RUN) i = takeRun(children, i);
          }
        }
        return { tag, attrs, children };
      }
    }
  }
  // A run (see node_codec_flat.h): siblings sharing a tag, keys and
  // content kind, stored from index i on. Returns the index after them.
  // One loop per attribute count, each taking an element's strings (as
  // takeNode does) before making its objects.
  function takeRun(children, i) {
    const m = L[p + 1];
    const kind = L[p + 2];
    p += 3;
    const tag = takeStr();
    const na = L[p++];
    const keys = takeKeys(na);
    const k0 = keys[0],
      k1 = keys[1],
      k2 = keys[2],
      k3 = keys[3];
    const end = i + m;
    const l = L,
      s = S,
      t = T;
    let q = p,
      u = o,
      n = 0;
    switch (na) {
      case 0:
        for (; i < end; i++) {
          const x =
            kind === 2
              ? bytesAt(l, q++, q++)
              : kind === 0
                ? undefined
                : (n = l[q++]) < SAVED
                  ? substring(s, u, (u += n))
                  : n >= REPEAT
                    ? t[n - REPEAT]
                    : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          children[i] = element(tag, [], kind, x);
        }
        break;
      case 1:
        for (; i < end; i++) {
          const v0 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const x =
            kind === 2
              ? bytesAt(l, q++, q++)
              : kind === 0
                ? undefined
                : (n = l[q++]) < SAVED
                  ? substring(s, u, (u += n))
                  : n >= REPEAT
                    ? t[n - REPEAT]
                    : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          children[i] = element(tag, [{ k: k0, v: v0 }], kind, x);
        }
        break;
      case 2:
        for (; i < end; i++) {
          const v0 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const v1 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const x =
            kind === 2
              ? bytesAt(l, q++, q++)
              : kind === 0
                ? undefined
                : (n = l[q++]) < SAVED
                  ? substring(s, u, (u += n))
                  : n >= REPEAT
                    ? t[n - REPEAT]
                    : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          children[i] = element(
            tag,
            [
              { k: k0, v: v0 },
              { k: k1, v: v1 },
            ],
            kind,
            x,
          );
        }
        break;
      case 3:
        for (; i < end; i++) {
          const v0 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const v1 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const v2 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const x =
            kind === 2
              ? bytesAt(l, q++, q++)
              : kind === 0
                ? undefined
                : (n = l[q++]) < SAVED
                  ? substring(s, u, (u += n))
                  : n >= REPEAT
                    ? t[n - REPEAT]
                    : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          children[i] = element(
            tag,
            [
              { k: k0, v: v0 },
              { k: k1, v: v1 },
              { k: k2, v: v2 },
            ],
            kind,
            x,
          );
        }
        break;
      case 4:
        for (; i < end; i++) {
          const v0 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const v1 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const v2 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const v3 =
            (n = l[q++]) < SAVED
              ? substring(s, u, (u += n))
              : n >= REPEAT
                ? t[n - REPEAT]
                : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          const x =
            kind === 2
              ? bytesAt(l, q++, q++)
              : kind === 0
                ? undefined
                : (n = l[q++]) < SAVED
                  ? substring(s, u, (u += n))
                  : n >= REPEAT
                    ? t[n - REPEAT]
                    : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          children[i] = element(
            tag,
            [
              { k: k0, v: v0 },
              { k: k1, v: v1 },
              { k: k2, v: v2 },
              { k: k3, v: v3 },
            ],
            kind,
            x,
          );
        }
        break;
      default:
        for (; i < end; i++) {
          // As takeNode makes more than four attributes: assigned one by one.
          const attrs = [];
          for (let j = 0; j < na; j++) {
            const v =
              (n = l[q++]) < SAVED
                ? substring(s, u, (u += n))
                : n >= REPEAT
                  ? t[n - REPEAT]
                  : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
            attrs[j] = { k: keys[j], v };
          }
          const x =
            kind === 2
              ? bytesAt(l, q++, q++)
              : kind === 0
                ? undefined
                : (n = l[q++]) < SAVED
                  ? substring(s, u, (u += n))
                  : n >= REPEAT
                    ? t[n - REPEAT]
                    : (t[(n >>> 6) & 0xfffff] = substring(s, u, (u += n & 63)));
          children[i] = element(tag, attrs, kind, x);
        }
    }
    p = q;
    o = u;
    return i;
  }
  function element(tag, attrs, kind, x) {
    return kind === 1
      ? { tag, attrs, text: x }
      : kind === 0
        ? { tag, attrs }
        : { tag, attrs, bytes: x };
  }
  function bytesAt(l, at, len) {
    return bufferFrom(A, base + l[at], l[len]);
  }
  // The keys of a run (the decoder writes runs of at most eight), in an
  // array literal of at least four (its elements are its own, so reading
  // them consults no prototype).
  function takeKeys(na) {
    switch (na) {
      case 0:
        return ['', '', '', ''];
      case 1:
        return [takeStr(), '', '', ''];
      case 2:
        return [takeStr(), takeStr(), '', ''];
      case 3:
        return [takeStr(), takeStr(), takeStr(), ''];
      case 4:
        return [takeStr(), takeStr(), takeStr(), takeStr()];
      case 5:
        return [takeStr(), takeStr(), takeStr(), takeStr(), takeStr()];
      case 6:
        return [takeStr(), takeStr(), takeStr(), takeStr(), takeStr(), takeStr()];
      case 7:
        return [takeStr(), takeStr(), takeStr(), takeStr(), takeStr(), takeStr(), takeStr()];
      default:
        return [
          takeStr(),
          takeStr(),
          takeStr(),
          takeStr(),
          takeStr(),
          takeStr(),
          takeStr(),
          takeStr(),
        ];
    }
  }
  // The table of remembered strings is an array without a prototype, so
  // remembering a string (an assignment) reaches no setter a program put on
  // the array prototype. The outermost build reuses one (emptied after each
  // build, so it keeps no strings alive), a nested build makes its own.
  let kept = NONE;
  let keptCap = 0;
  let keptUsed = 0;
  function table(slots, nested) {
    if (slots === 0) return NONE;
    if (nested) return setPrototypeOf(new Array(slots), null);
    if (slots > keptCap) {
      kept = setPrototypeOf(new Array(slots), null);
      keptCap = slots;
    }
    keptUsed = slots;
    return kept;
  }
  function emptyKept() {
    if (keptCap > 4096) {
      kept = NONE;
      keptCap = 0;
    } else {
      for (let i = 0; i < keptUsed; i++) kept[i] = undefined;
    }
    keptUsed = 0;
  }
  function run(s, l, a, nested) {
    S = s;
    L = l;
    A = a === undefined ? null : a;
    if (A !== null && A !== shielded) {
      defineProperty(A, 'byteLength', { __proto__: null, value: abLength(A) });
      shielded = A;
    }
    base = l[3];
    p = 4;
    o = 0;
    T = table(l[2], nested);
    let out;
    if (l[1] === 0) {
      out = takeNode();
    } else {
      const roots = l[0];
      out = [];
      for (let i = 0; i < roots; i++) out[i] = takeNode();
    }
    return out;
  }
  function build(s, l, a) {
    if (building) {
      const s0 = S,
        l0 = L,
        t0 = T,
        a0 = A,
        b0 = base,
        p0 = p,
        o0 = o;
      try {
        return run(s, l, a, true);
      } finally {
        S = s0;
        L = l0;
        T = t0;
        A = a0;
        base = b0;
        p = p0;
        o = o0;
      }
    }
    building = true;
    try {
      return run(s, l, a, false);
    } finally {
      building = false;
      emptyKept();
      S = '';
      L = NONE;
      T = NONE;
      A = null;
    }
  }
  return build;
});

'use strict';
// Loads the native addon: the file named by VEVOD_NATIVE_ADDON when that is
// set (a name that is no file is an error, never a quiet fall-through to
// another build), else a source build (build/Release, made by `npm install`
// or `npm run build`), else the package's prebuilt binary for this platform
// (prebuilds/).
const fs = require('node:fs');
const path = require('node:path');
const { sourceBuildPath, prebuiltBinary, describeTarget } = require('./lib/prebuilds');

function load() {
  const chosen = process.env.VEVOD_NATIVE_ADDON;
  if (chosen) {
    const file = path.resolve(chosen);
    if (!fs.existsSync(file)) {
      const err = new Error(
        `VEVOD_NATIVE_ADDON names ${file}, which does not exist. Set it to a built ` +
          ".node file, or unset it to load the package's own build or prebuilt binary.",
      );
      err.code = 'ADDON_NOT_FOUND';
      throw err;
    }
    return require(file);
  }
  const built = sourceBuildPath(__dirname);
  if (fs.existsSync(built)) return require(built);
  const prebuilt = prebuiltBinary(__dirname);
  if (prebuilt) return require(prebuilt);
  const err = new Error(
    `The native addon is not built: ${built} is missing, and the package has no prebuilt ` +
      `binary for ${describeTarget()}. Run \`npm install\` (or \`npm run build\`) in ${__dirname} first.`,
  );
  err.code = 'ADDON_NOT_BUILT';
  throw err;
}

module.exports = load();

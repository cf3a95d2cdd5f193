// mediaEncrypt: the media key is checked after all three arguments are read;
// the result is compact JSON with the encrypted payload and its SHA-256 as
// lower-case hex ("ciphertextBase64" holds hex, not Base64).

#include <dlfcn.h>

#include <memory>
#include <string>

#include "addon/export_table.h"
#include "base/hex.h"
#include "vevod/media_encryption.h"

namespace {

using addon::Conv;

// node_api_create_external_string_latin1 hands a native buffer to the engine
// without copying it. It is present in every current Node.js but only
// declared for newer Node-API versions than this module targets, so it is
// looked up at run time; without it the text is copied.
using ExternalLatin1Fn = napi_status (*)(napi_env, char*, size_t,
                                         void (*)(napi_env, void*, void*), void*, napi_value*,
                                         bool*);
ExternalLatin1Fn external_latin1() {
  static const ExternalLatin1Fn fn = reinterpret_cast<ExternalLatin1Fn>(
      dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return fn;
}

// Results below this size are copied: an external string costs a finalizer.
constexpr size_t kExternalStringMinBytes = 64 * 1024;

// The text as a JavaScript string. The JSON is ASCII, so the one-byte
// constructors give the same string as the UTF-8 one without decoding.
Conv<napi_value> make_ascii_string(napi_env env, std::string&& text) {
  napi_value out;
  if (text.size() >= kExternalStringMinBytes && external_latin1() != nullptr) {
    auto owned = std::make_unique<std::string>(std::move(text));
    bool copied = false;
    std::string* raw = owned.get();
    napi_status st = external_latin1()(
        env, raw->data(), raw->size(),
        [](napi_env, void*, void* hint) { delete static_cast<std::string*>(hint); }, raw, &out,
        &copied);
    if (st == napi_ok) {
      // The finalizer now owns the text (and has already run if it was copied).
      owned.release();
      return out;
    }
    text = std::move(*owned);
  }
  ADDON_NAPI_TRY(napi_create_string_latin1(env, text.data(), text.size(), &out),
                 "Failed to create a string");
  return out;
}

napi_value media_encrypt(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(base::ByteView key, addon::to_buffer(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string info_text, addon::to_string(env, a[1]));
    BASE_ASSIGN_OR_RETURN(base::ByteView plaintext, addon::to_buffer(env, a[2]));
    if (key.size() != 32) return addon::generic_failure(vevod_engine::kBadMediaKey);
    constexpr std::string_view kHead = "{\"ciphertextBase64\":\"";
    constexpr std::string_view kMid = "\",\"sha256Hex\":\"";
    std::string json;
    json.reserve(kHead.size() + (plaintext.size() + 16) * 2 + kMid.size() + 64 + 2);
    json += kHead;
    // Each encrypted piece is hex-encoded while it is still in cache.
    auto digest = vevod_engine::encrypt_media_payload_streamed(
        key, base::as_bytes(info_text), plaintext,
        [&](base::ByteView piece) { base::append_hex(json, piece); });
    if (!digest.ok()) return addon::generic_failure(std::move(digest).error());
    json += kMid;
    base::append_hex(json, *digest);
    json += "\"}";
    return make_ascii_string(env, std::move(json));
  });
}
ADDON_EXPORT(22, "mediaEncrypt", media_encrypt);

}  // namespace

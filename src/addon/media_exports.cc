// mediaEncrypt: the media key is checked after all three arguments are read;
// the result is compact JSON with the encrypted payload and its SHA-256 as
// lower-case hex ("ciphertextBase64" holds hex, not Base64).

#include <string>

#include "addon/export_table.h"
#include "base/hex.h"
#include "vevod/media_encryption.h"

namespace {

using addon::Conv;

napi_value media_encrypt(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(base::ByteView key, addon::to_buffer(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string info_text, addon::to_string(env, a[1]));
    BASE_ASSIGN_OR_RETURN(base::ByteView plaintext, addon::to_buffer(env, a[2]));
    if (key.size() != 32) return addon::generic_failure(vevod_engine::kBadMediaKey);
    auto media = vevod_engine::encrypt_media_payload(key, base::as_bytes(info_text), plaintext);
    if (!media.ok()) return addon::generic_failure(std::move(media).error());

    constexpr std::string_view kHead = "{\"ciphertextBase64\":\"";
    constexpr std::string_view kMid = "\",\"sha256Hex\":\"";
    std::string json;
    json.reserve(kHead.size() + media->encrypted.size() * 2 + kMid.size() + 64 + 2);
    json += kHead;
    base::append_hex(json, media->encrypted);
    json += kMid;
    base::append_hex(json, media->sha256);
    json += "\"}";
    // The text is ASCII, so the one-byte string constructor gives the same
    // string as the UTF-8 one without decoding 2 MB of hex per megabyte.
    napi_value out;
    ADDON_NAPI_TRY(napi_create_string_latin1(env, json.data(), json.size(), &out),
                   "Failed to create a string");
    return out;
  });
}
ADDON_EXPORT(22, "mediaEncrypt", media_encrypt);

}  // namespace

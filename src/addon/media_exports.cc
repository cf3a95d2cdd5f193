// mediaEncrypt: the media key is checked after all three arguments are read;
// the result is compact JSON with the encrypted payload and its SHA-256 as
// lower-case hex ("ciphertextBase64" holds hex, not Base64).

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "addon/export_table.h"
#include "base/hex.h"
#include "vevod/media_encryption.h"

namespace {

using addon::Conv;

// node_api_create_external_string_latin1 hands a native buffer to the engine
// without copying it. It is present in every current Node.js but only
// declared for newer Node-API versions than this module targets, so it is
// looked up at run time; without it the text is copied.
using ExternalLatin1Fn = napi_status (*)(napi_env, char*, size_t, void (*)(napi_env, void*, void*),
                                         void*, napi_value*, bool*);
ExternalLatin1Fn external_latin1() {
  static const ExternalLatin1Fn fn = reinterpret_cast<ExternalLatin1Fn>(
      dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return fn;
}

// Results below this size are copied: an external string costs a finalizer.
constexpr size_t kExternalStringMinBytes = 64 * 1024;

// Text buffers handed to the engine come back through the finalizer and are
// kept for the next large result: their memory is already mapped, which
// saves a page fault per 4 KB of output. Per thread, because an
// environment's finalizers run on its own thread.
struct TextPool {
  static constexpr size_t kMaxKept = 4;
  static constexpr size_t kMaxKeptCapacity = size_t(64) << 20;
  std::vector<std::string*> kept;
  ~TextPool() {
    for (std::string* s : kept) delete s;
  }
};
TextPool& text_pool() {
  thread_local TextPool pool;
  return pool;
}
// An empty string with room for `capacity` bytes.
std::unique_ptr<std::string> take_text(size_t capacity) {
  TextPool& pool = text_pool();
  for (size_t i = 0; i < pool.kept.size(); ++i) {
    if (pool.kept[i]->capacity() >= capacity) {
      std::unique_ptr<std::string> s(pool.kept[i]);
      pool.kept.erase(pool.kept.begin() + long(i));
      return s;
    }
  }
  auto s = std::make_unique<std::string>();
  s->reserve(capacity);
  return s;
}
void give_back_text(std::string* s) {
  TextPool& pool = text_pool();
  if (pool.kept.size() < TextPool::kMaxKept && s->capacity() <= TextPool::kMaxKeptCapacity) {
    s->clear();
    pool.kept.push_back(s);
  } else {
    delete s;
  }
}

// The text as a JavaScript string. The JSON is ASCII, so the one-byte
// constructors give the same string as the UTF-8 one without decoding.
Conv<napi_value> make_ascii_string(napi_env env, std::unique_ptr<std::string> text) {
  napi_value out;
  if (text->size() >= kExternalStringMinBytes && external_latin1() != nullptr) {
    bool copied = false;
    std::string* raw = text.get();
    // The engine does not count external text as memory in use: report it
    // (the finalizer takes it back), or a loop of large results would grow
    // far past the heap limit before a collection frees any of them.
    int64_t total = 0;
    napi_adjust_external_memory(env, int64_t(raw->size()), &total);
    napi_status st = external_latin1()(
        env, raw->data(), raw->size(),
        [](napi_env e, void*, void* hint) {
          auto* s = static_cast<std::string*>(hint);
          int64_t total = 0;
          napi_adjust_external_memory(e, -int64_t(s->size()), &total);
          give_back_text(s);
        },
        raw, &out, &copied);
    if (st == napi_ok) {
      // The finalizer now owns the text (and has already run if it was copied).
      text.release();
      return out;
    }
    napi_adjust_external_memory(env, -int64_t(raw->size()), &total);
  }
  auto r = [&]() -> Conv<napi_value> {
    ADDON_NAPI_TRY(napi_create_string_latin1(env, text->data(), text->size(), &out),
                   "Failed to create a string");
    return out;
  }();
  if (text->capacity() >= kExternalStringMinBytes) give_back_text(text.release());
  return r;
}

// A media encryption failure: its text, and the kind its code names.
base::Err<addon::ExportError> media_failure(const vevod_engine::CipherError& e) {
  return addon::generic_failure(addon::kind_of(e), std::string(e.message()));
}

napi_value media_encrypt(napi_env env, napi_callback_info info) {
  return addon::run_export(env, [&]() -> Conv<napi_value> {
    BASE_ASSIGN_OR_RETURN(addon::Args a, addon::get_args(env, info, 3));
    BASE_ASSIGN_OR_RETURN(base::ByteView key, addon::to_buffer(env, a[0]));
    BASE_ASSIGN_OR_RETURN(std::string info_text, addon::to_string(env, a[1]));
    BASE_ASSIGN_OR_RETURN(base::ByteView plaintext, addon::to_buffer(env, a[2]));
    if (key.size() != 32)
      return media_failure(
          vevod_engine::CipherError(vevod_engine::CipherError::Code::MediaKeySize));
    constexpr std::string_view kHead = "{\"ciphertextBase64\":\"";
    constexpr std::string_view kMid = "\",\"sha256Hex\":\"";
    std::unique_ptr<std::string> text =
        take_text(kHead.size() + (plaintext.size() + 16) * 2 + kMid.size() + 64 + 2);
    std::string& json = *text;
    json += kHead;
    // Each encrypted piece is hex-encoded while it is still in cache.
    auto digest = vevod_engine::encrypt_media_payload_streamed(
        key, base::as_bytes(info_text), plaintext,
        [&](base::ByteView piece) { base::append_hex(json, piece); });
    if (!digest.ok()) return media_failure(digest.error());
    json += kMid;
    base::append_hex(json, *digest);
    json += "\"}";
    return make_ascii_string(env, std::move(text));
  });
}
ADDON_EXPORT(22, "mediaEncrypt", media_encrypt);

}  // namespace

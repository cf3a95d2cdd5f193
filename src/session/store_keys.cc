/*
 * Turns a passphrase and a stored key row into a master key, and turns new key material back into
 * row values. For a new store, make_key_row fills in the salt and costs, derives the master key
 * from them and seals a fixed text as the check. For an existing one, key_row_of validates the
 * row, derive_master_key repeats the derivation, and key_check_opens tells whether the result
 * matches. No state is kept between calls.
 */
#include "session/store_keys.h"

#include <string>

#include "base/wipe.h"
#include "crypto/aes_gcm.h"
#include "crypto/pwhash.h"
#include "crypto/sha.h"

namespace session_engine {

namespace crypto = vevod_engine::crypto;
using db_engine::Value;
using db_engine::ValueKind;

namespace {

// Part of the hashed input of the earlier derivation, so changing one byte changes the master key
// of every store in that format.
constexpr std::string_view kMasterKeyLabel = "kq-vault-derive-label-7:";
// What the key check seals: any fixed text would do, since only a key that
// authenticates it opens it.
constexpr std::string_view kCheckPlaintext = "store key check";
constexpr size_t kNonceBytes = 12;

SessionError damaged(std::string what) {
  return SessionError::database(
      db_engine::DbError::corruption("The store's key parameters are damaged: " + what));
}

// The length prefix keeps neighbouring fields apart: "ab","c" and "a","bc" would otherwise give
// the same bytes. The low byte goes first, so a length of 300 is written as 2C 01 00 00.
void put_field(base::Bytes& out, std::string_view s) {
  const uint32_t n = uint32_t(s.size());
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
  out.insert(out.end(), s.begin(), s.end());
}

// The check's associated data: none in the earlier format, as its records.
base::Bytes check_ad(KeyFormat f) {
  base::Bytes ad;
  if (f == KeyFormat::Salted) record_ad(kPurposeKeyCheck, "", "", ad);
  return ad;
}

}  // namespace

SessionResult<void> check_kdf_parameters(const KdfParameters& kdf) {
  auto refuse = [](std::string text) { return base::err(SessionError::serialization(text)); };
  if (kdf.memory_bytes < crypto::kArgon2InteractiveMemoryBytes)
    return refuse("Key derivation memory must be at least 67108864 bytes (64 MiB)");
  if (kdf.memory_bytes > crypto::kArgon2MaxMemoryBytes)
    return refuse("Key derivation memory must be at most 1099511627776 bytes (1 TiB)");
  if (kdf.passes < crypto::kArgon2InteractivePasses)
    return refuse("Key derivation passes must be at least 2");
  if (kdf.passes > crypto::kArgon2MaxPasses)
    return refuse("Key derivation passes must be at most 4294967295");
  return {};
}

SessionResult<std::optional<StoreKeyRow>> key_row_of(const db_engine::QueryResult& r) {
  if (r.rows.empty()) return std::optional<StoreKeyRow>();
  const auto& v = r.rows.front();
  // The order matches the first five values of key_row_params; the time stamp, its sixth, is not
  // among the columns read here.
  if (v.size() != 5 || !v[0].is_integer_kind() || v[1].kind() != ValueKind::Blob ||
      !v[2].is_integer_kind() || !v[3].is_integer_kind() || v[4].kind() != ValueKind::Blob)
    return base::err(damaged("unexpected columns"));
  StoreKeyRow row;
  const int64_t format = *v[0].integer_value();
  // Compared as 64-bit values before the narrowing cast, so 4294967297 is refused and not cut down
  // to 1.
  if (format != int64_t(KeyFormat::Earlier) && format != int64_t(KeyFormat::Salted))
    return base::err(damaged("unknown format " + std::to_string(format)));
  row.format = KeyFormat(format);
  row.salt = v[1].as_blob();
  const int64_t memory = *v[2].integer_value(), passes = *v[3].integer_value();
  // Must come before the unsigned casts, where -1 would turn into 2^64 - 1.
  if (memory < 0 || passes < 0) return base::err(damaged("negative cost"));
  row.kdf = {uint64_t(memory), uint64_t(passes)};
  row.check = v[4].as_blob();
  // Earlier rows skip these checks: make_key_row gives them an empty salt and zero costs, which
  // would fail both.
  if (row.format == KeyFormat::Salted) {
    if (row.salt.size() != crypto::kArgon2SaltBytes) return base::err(damaged("salt length"));
    // A store is made with at least the interactive level; lower counts in
    // a row are damage (or a downgrade someone wrote), not a choice.
    if (!check_kdf_parameters(row.kdf).ok()) return base::err(damaged("cost out of range"));
  }
  return std::optional<StoreKeyRow>(std::move(row));
}

std::vector<Value> key_row_params(const StoreKeyRow& row, int64_t now) {
  return {Value::Integer(int32_t(row.format)),
          Value::Blob(row.salt),
          Value::BigInt(int64_t(row.kdf.memory_bytes)),
          Value::BigInt(int64_t(row.kdf.passes)),
          Value::Blob(row.check),
          Value::BigInt(now)};
}

MasterKey earlier_master_key(std::string_view passphrase) {
  return crypto::sha256_parts({base::as_bytes(kMasterKeyLabel), base::as_bytes(passphrase)});
}

SessionResult<MasterKey> derive_master_key(std::string_view passphrase, const StoreKeyRow* row) {
  // An Earlier row and no row at all give the same key; the row's salt and costs are not used.
  if (!row || row->format == KeyFormat::Earlier) return earlier_master_key(passphrase);
  // Passes go before memory here, the reverse of their order in KdfParameters.
  auto k = crypto::argon2id(passphrase, row->salt, row->kdf.passes, row->kdf.memory_bytes);
  if (!k.ok()) return base::err(SessionError::serialization(std::move(k).error()));
  return std::move(k).value();
}

std::array<uint8_t, 32> account_key(const MasterKey& master, std::string_view account_id,
                                    std::string_view purpose) {
  static constexpr uint8_t kColon = ':';
  return crypto::sha256_parts({base::ByteView(master), base::as_bytes(account_id),
                               base::ByteView(&kColon, 1), base::as_bytes(purpose)});
}

void record_ad(std::string_view purpose, std::string_view account_id, std::string_view place,
               base::Bytes& out) {
  out.clear();
  // The 12 is three four-byte lengths. For the key check, with its nine-letter purpose and two
  // empty fields, the result is 21 bytes.
  out.reserve(12 + purpose.size() + account_id.size() + place.size());
  put_field(out, purpose);
  put_field(out, account_id);
  put_field(out, place);
}

SessionResult<StoreKeyRow> make_key_row(std::string_view passphrase, KeyFormat format,
                                        const KdfParameters& kdf, MasterKey& master) {
  StoreKeyRow row;
  row.format = format;
  if (format == KeyFormat::Salted) {
    BASE_TRY(check_kdf_parameters(kdf));
    row.salt = crypto::random_bytes(crypto::kArgon2SaltBytes);
    row.kdf = kdf;
  } else {
    row.kdf = {0, 0};
  }
  // Salt and costs must already be in the row, since the derivation reads them from there. From
  // here on `master` is overwritten, even if sealing then fails.
  BASE_ASSIGN_OR_RETURN(master, derive_master_key(passphrase, &row));
  auto key = account_key(master, "", kPurposeKeyCheck);
  row.check = crypto::random_bytes(kNonceBytes);
  std::array<uint8_t, kNonceBytes> nonce;
  // Copied out because sealing appends to row.check, which may move its storage. The finished
  // check is 12 bytes of nonce, 15 of ciphertext and a 16-byte tag, 43 in all.
  std::copy_n(row.check.begin(), kNonceBytes, nonce.begin());
  auto sealed = crypto::aes_gcm_encrypt_append(key, nonce, base::as_bytes(kCheckPlaintext),
                                               check_ad(format), row.check);
  // Wiped before the result is looked at, so the failure return is covered too.
  base::secure_wipe(key.data(), key.size());
  if (!sealed.ok()) return base::err(SessionError::serialization(std::move(sealed).error()));
  return row;
}

bool key_check_opens(const StoreKeyRow& row, const MasterKey& master) {
  // Without this, the nonce view and the subspan below would reach past the end of a short check.
  if (row.check.size() < kNonceBytes) return false;
  auto key = account_key(master, "", kPurposeKeyCheck);
  // The associated data follows the row's format, so a check sealed for one format does not open
  // if the row names the other.
  auto pt =
      crypto::aes_gcm_decrypt(key, crypto::Nonce12View(row.check.data(), kNonceBytes),
                              base::ByteView(row.check).subspan(kNonceBytes), check_ad(row.format));
  base::secure_wipe(key.data(), key.size());
  return pt.ok() && *pt == base::to_bytes(kCheckPlaintext);
}

}  // namespace session_engine

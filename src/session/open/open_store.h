// Opening a session store by where it is. A location is the text the host or
// a tool names the store with: a connection URI (postgresql://... or
// postgres://...) is a store on that server, any other text the path of a
// file store. The choice between the two backends is made here alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/session_engine.h"
#include "session/store_backend.h"

namespace session_engine {

class StoreLocation {
 public:
  explicit StoreLocation(std::string text);
  // A store on a server; otherwise a file store at text().
  bool on_server() const { return server_; }
  // The path, or the URL (which may carry a password: not for messages).
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool server_;
};

// Opens the store for the host. A file store opens with file_store_options;
// `new_store_kdf`: the key derivation of a store this open makes.
SessionResult<std::unique_ptr<SessionEngine>> open_session_store(
    const StoreLocation& location, std::string_view passphrase, const SessionStoreConfig& config,
    const KdfParameters& new_store_kdf = {});

// The store's backend alone, without an engine (the tools, which copy rows
// as they are). A server store opened read-only gets a session in which
// every transaction is read-only; a file store opens its database with
// file_store_options (read-only inspection of a file store reads a copy of
// its files instead, which is the tool's own).
enum class StoreAccess { ReadWrite, ReadOnly };
db_engine::DbResult<std::unique_ptr<StoreBackend>> open_store_backend(const StoreLocation& location,
                                                                      StoreAccess access);

// Seals every record of the store under `next` (SessionEngine::rekey).
SessionResult<RekeyReport> rekey_store(const StoreLocation& location, std::string_view current,
                                       std::string_view next, std::optional<KdfParameters> kdf);

}  // namespace session_engine

// Opens a session store by the text the host names it with: a connection
// URI (postgresql://... or postgres://...) opens the store on that server,
// any other text is the path of a file store.
#pragma once

#include <memory>
#include <string_view>

#include "session/velto_session_engine.h"

namespace session_engine {

// `options` are the file store's database options; their path is the text
// the host gave (a URL, or the store path). A server store uses only that.
// `new_store_kdf`: the key derivation of a store this open makes.
SessionResult<std::unique_ptr<VeltoSessionEngine>> open_session_store(
    db_engine::VeltoDBOptions options, std::string_view passphrase,
    const SessionStoreConfig& config, const KdfParameters& new_store_kdf = {});

}  // namespace session_engine

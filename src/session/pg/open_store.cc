#include "session/pg/open_store.h"

#include "session/pg/pg_backend.h"

namespace session_engine {

SessionResult<std::unique_ptr<VeltoSessionEngine>> open_session_store(
    db_engine::VeltoDBOptions options, std::string_view passphrase,
    const SessionStoreConfig& config, const KdfParameters& new_store_kdf) {
  if (!pg::is_server_url(options.path))
    return VeltoSessionEngine::open(std::move(options), passphrase, config, &base::mono_now,
                                    new_store_kdf);
  auto backend = pg::PgBackend::connect(options.path);
  if (!backend.ok()) return base::err(SessionError::database(std::move(backend).error()));
  return VeltoSessionEngine::open_on(std::move(backend).value(), passphrase, config,
                                     &base::mono_now, new_store_kdf);
}

}  // namespace session_engine

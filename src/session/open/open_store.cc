#include "session/open/open_store.h"

#include "base/clock.h"
#include "session/pg/pg_backend.h"
#include "session/store_options.h"

namespace session_engine {

StoreLocation::StoreLocation(std::string text)
    : text_(std::move(text)), server_(pg::is_server_url(text_)) {}

SessionResult<std::unique_ptr<SessionEngine>> open_session_store(
    const StoreLocation& location, std::string_view passphrase, const SessionStoreConfig& config,
    const KdfParameters& new_store_kdf) {
  if (!location.on_server())
    return SessionEngine::open(file_store_options(location.text()), passphrase, config,
                               &base::mono_now, new_store_kdf);
  auto backend = pg::PgBackend::connect(location.text());
  if (!backend.ok()) return base::err(SessionError::database(std::move(backend).error()));
  return SessionEngine::open_on(std::move(backend).value(), passphrase, config, &base::mono_now,
                                new_store_kdf);
}

db_engine::DbResult<std::unique_ptr<StoreBackend>> open_store_backend(const StoreLocation& location,
                                                                      StoreAccess access) {
  if (location.on_server()) {
    BASE_ASSIGN_OR_RETURN(auto b,
                          pg::PgBackend::connect(location.text(), access == StoreAccess::ReadOnly));
    return std::unique_ptr<StoreBackend>(std::move(b));
  }
  BASE_ASSIGN_OR_RETURN(auto db, db_engine::VeltoDB::open(file_store_options(location.text())));
  return std::unique_ptr<StoreBackend>(std::make_unique<VeltoBackend>(std::move(db)));
}

SessionResult<RekeyReport> rekey_store(const StoreLocation& location, std::string_view current,
                                       std::string_view next, std::optional<KdfParameters> kdf) {
  if (!location.on_server())
    return SessionEngine::rekey(file_store_options(location.text()), current, next, kdf);
  auto backend = pg::PgBackend::connect(location.text());
  if (!backend.ok()) return base::err(SessionError::database(std::move(backend).error()));
  return SessionEngine::rekey_on(std::move(backend).value(), current, next, kdf);
}

}  // namespace session_engine

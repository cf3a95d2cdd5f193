// How the inspecting commands open a store to read it: a server store over a
// read-only session (the opener's), a file store over in-memory copies of
// its files, so that nothing is written to it.
#include "session/open/open_store.h"
#include "velto/commands.h"
#include "velto/page_file_view.h"
#include "velto/store_files.h"

namespace velto {

base::Result<std::unique_ptr<session_engine::StoreBackend>, std::string> open_for_reading(
    const session_engine::StoreLocation& store) {
  if (store.on_server()) {
    auto b = session_engine::open_store_backend(store, session_engine::StoreAccess::ReadOnly);
    if (!b.ok()) return base::err(b.error().to_string());
    return std::move(b).value();
  }
  auto files = read_store_files(store.text());
  if (!files.ok()) return base::err(files.error());
  auto header = read_header(files->db);
  if (!header.ok()) return base::err(header.error());
  auto db = load_in_memory(*files, header->page_size);
  if (!db.ok()) return base::err("the store cannot be loaded: " + db.error().to_string());
  return std::unique_ptr<session_engine::StoreBackend>(
      std::make_unique<session_engine::VeltoBackend>(std::move(db).value()));
}

}  // namespace velto

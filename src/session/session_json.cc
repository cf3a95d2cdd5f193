/*
 * Builds compact JSON by appending to a single string. The single and list forms share one account
 * writer, so an account reads the same alone or in an array.
 */
#include "session/session_json.h"

#include <cstdio>

#include "base/json_writer.h"

namespace session_engine {

namespace {

void append_account(std::string& out, const AccountMetadata& a) {
  out += "{\"id\":";
  append_json_string(out, a.id);
  out += ",\"account_identifier\":";
  append_json_string(out, a.account_identifier);
  out += ",\"status\":";
  append_json_string(out, a.status);
  out += ",\"created_at\":";
  out += std::to_string(a.created_at);
  out += ",\"updated_at\":";
  out += std::to_string(a.updated_at);
  out += '}';
}

// The name is written without escaping, so it must be a plain literal. The object's opening member
// passes first = true to leave out the leading comma.
void member(std::string& out, const char* name, uint64_t v, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += std::to_string(v);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // The base:: qualifier is needed: without it the call would find this function and recurse
  // without end.
  base::append_json_string(out, s);
}

std::string account_json(const AccountMetadata& a) {
  std::string out;
  append_account(out, a);
  return out;
}

std::string accounts_json(const std::vector<AccountMetadata>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_account(out, list[i]);
  }
  out += ']';
  return out;
}

std::string metrics_json(const SessionMetrics& m) {
  std::string out = "{";
  member(out, "active_sessions", m.active_sessions, true);
  member(out, "loaded_sessions", m.loaded_sessions);
  member(out, "cached_signal_records", m.cached_signal_records);
  member(out, "cached_prekeys", m.cached_prekeys);
  member(out, "dirty_records", m.dirty_records);
  member(out, "cache_memory_bytes", m.cache_memory_bytes);
  member(out, "cache_hits", m.cache_hits);
  member(out, "cache_misses", m.cache_misses);
  member(out, "cache_evictions", m.cache_evictions);
  member(out, "db_reads", m.db_reads);
  member(out, "db_writes", m.db_writes);
  // Tests presence, not value: a count of 0 is still written, and only an empty optional drops the
  // member.
  if (m.round_trips) member(out, "round_trips", *m.round_trips);
  out += '}';
  return out;
}

}  // namespace session_engine

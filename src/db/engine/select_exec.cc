// SELECT: candidate versions (an index lookup or a scan), visibility, joins
// as nested loops, WHERE, plain or grouped projection, HAVING, DISTINCT,
// ORDER BY, OFFSET and LIMIT. Single-table rows are read in place; only
// joined rows and output rows are materialised.
#include <algorithm>
#include <unordered_map>

#include "db/engine/candidates.h"
#include "db/engine/executor.h"
#include "db/engine/value_hash.h"
#include "db/sql/eval.h"

namespace db_engine {

namespace {

using RowValues = std::span<const Value>;

bool is_agg_call(const Expr& e) {
  const auto* f = e.as<FunctionExpr>();
  return f && is_agg(f->name);
}

// An aggregate at the root or under Binary nodes (where the aggregate
// evaluator recognises it).
bool contains_agg(const Expr& e) {
  if (is_agg_call(e)) return true;
  if (const auto* b = e.as<BinaryExpr>()) return contains_agg(*b->left) || contains_agg(*b->right);
  return false;
}

std::vector<std::string> output_labels(const Statement::Select& s,
                                       std::span<const std::string> names) {
  std::vector<std::string> labels;
  for (const auto& item : s.items) {
    if (item.is_wildcard())
      labels.insert(labels.end(), names.begin(), names.end());
    else if (item.alias)
      labels.push_back(*item.alias);
    else
      labels.push_back(expr_label(*item.expr));
  }
  return labels;
}

struct Group {
  Row key;
  std::vector<size_t> rows;  // indexes into the source rows
};

// One output row and where it came from, for ORDER BY keys.
struct OutRow {
  Row values;
  std::optional<size_t> source;  // the source row (plain) or group's first row
  std::optional<size_t> group;   // grouped queries: the group
};

// One SELECT as its steps pass it along: the column names rows are read
// by, the source rows, then the output rows.
struct SelectRun {
  SelectRun(const Statement::Select& s, std::span<const Value> params, const Snapshot& snap,
            const std::unordered_set<uint64_t>& committed, const TableSchema& from)
      : s(s),
        params(params),
        snap(snap),
        committed(committed),
        qnames(from.qualified_names()),
        names(from.column_names()) {}

  const Statement::Select& s;
  std::span<const Value> params;
  const Snapshot& snap;
  const std::unordered_set<uint64_t>& committed;
  // Column names, qualified and plain. A single table without an alias uses
  // the names the table keeps; joins and aliases build their own lists.
  std::vector<std::string> qname_list, name_list;
  std::span<const std::string> qnames, names;
  std::vector<Row> joined;  // materialised rows when there are joins
  std::vector<RowValues> src;
  bool aggregated = false;
  QueryResult result;
  std::vector<OutRow> out;
  std::vector<Group> groups;
  std::vector<std::vector<RowValues>> group_rows;

  RowView view(RowValues row) const { return RowView{qnames, names, row}; }
  const Expr* where() const { return s.where_clause ? &*s.where_clause : nullptr; }
  void add_names(const TableSchema& t, const std::optional<std::string>& alias) {
    const std::string& q = alias ? *alias : t.name;
    for (const auto& c : t.column_names()) {
      qname_list.push_back(q + "." + c);
      name_list.push_back(c);
    }
    qnames = qname_list;
    names = name_list;
  }
};

// Source rows of a single table, read in place: the index's candidates or
// every version, visible and passing WHERE.
DbResult<void> scan_table(Database& db, SelectRun& q, const TableSchema& from) {
  const Expr* where = q.where();
  auto take = [&](const VersionedRow& row, bool known) -> DbResult<void> {
    if (!q.snap.is_visible(row, q.committed)) return {};
    if (where && !known) {
      BASE_ASSIGN_OR_RETURN(bool ok, eval_condition(*where, q.view(row.values), q.params));
      if (!ok) return {};
    }
    q.src.emplace_back(row.values);
    return {};
  };
  BASE_ASSIGN_OR_RETURN(auto cand, index_candidates(db, from, where, q.params));
  if (cand) {
    for (size_t p : cand->positions)
      BASE_TRY(take(from.rows[p], cand->satisfies_where(from.rows[p].values)));
  } else {
    for (const auto& row : from.rows) BASE_TRY(take(row, false));
  }
  return {};
}

// Joins the visible rows of `jt` to the rows joined so far, as a nested loop.
DbResult<void> join_table(SelectRun& q, const JoinClause& j, const TableSchema& jt) {
  std::vector<const Row*> right;
  for (const auto& row : jt.rows)
    if (q.snap.is_visible(row, q.committed)) right.push_back(&row.values);
  std::vector<Row> next;
  Row buf;
  for (const Row& left : q.joined) {
    bool any = false;
    for (const Row* r : right) {
      buf = left;
      buf.insert(buf.end(), r->begin(), r->end());
      BASE_ASSIGN_OR_RETURN(bool ok, eval_condition(j.on, q.view(buf), q.params));
      if (ok) {
        next.push_back(std::move(buf));
        any = true;
      }
    }
    if (j.left && !any) {
      buf = left;
      buf.resize(left.size() + jt.columns.size());
      next.push_back(std::move(buf));
    }
  }
  q.joined = std::move(next);
  return {};
}

// Source rows of a query with joins: materialised, then filtered by WHERE.
DbResult<void> join_rows(Database& db, SelectRun& q, const TableSchema& from) {
  for (const auto& row : from.rows)
    if (q.snap.is_visible(row, q.committed)) q.joined.push_back(row.values);
  for (const auto& j : q.s.joins) {
    const TableSchema* jt = db.table(j.table);
    if (!jt) return base::err(DbError::not_found("Table '" + j.table + "' not found"));
    q.add_names(*jt, j.alias);
    BASE_TRY(join_table(q, j, *jt));
  }
  const Expr* where = q.where();
  for (const Row& row : q.joined) {
    if (where) {
      BASE_ASSIGN_OR_RETURN(bool ok, eval_condition(*where, q.view(row), q.params));
      if (!ok) continue;
    }
    q.src.emplace_back(row);
  }
  return {};
}

// Without DISTINCT or ORDER BY, the rows past LIMIT + OFFSET are dropped at
// the end, so they need not be built (a `LIMIT 1` over a large table would
// otherwise copy every value of it). Only when every item is `*` or a
// column: those evaluate alike for every row (a name that does not resolve
// fails on the first), so leaving the rest out changes no result; one row
// is always built.
size_t rows_to_build(const Statement::Select& s, size_t rows) {
  size_t build = rows;
  if (s.limit && !s.distinct && s.order_by.empty() &&
      std::all_of(s.items.begin(), s.items.end(), [](const auto& item) {
        return item.is_wildcard() || item.expr->kind() == Expr::Kind::Column;
      })) {
    const uint64_t window = *s.limit + s.offset.value_or(0);
    if (window >= *s.limit && window < build) build = std::max<size_t>(size_t(window), 1);
  }
  return std::min(build, rows);
}

// The output rows of a query without aggregates: one per source row.
DbResult<void> project_rows(SelectRun& q) {
  q.result.columns = output_labels(q.s, q.names);
  const size_t build = rows_to_build(q.s, q.src.size());
  q.out.reserve(build);
  for (size_t i = 0; i < build; ++i) {
    OutRow o;
    o.source = i;
    for (const auto& item : q.s.items) {
      if (item.is_wildcard()) {
        o.values.insert(o.values.end(), q.src[i].begin(), q.src[i].end());
      } else {
        BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(*item.expr, q.view(q.src[i]), q.params));
        o.values.push_back(std::move(v));
      }
    }
    q.out.push_back(std::move(o));
  }
  return {};
}

// The groups of the source rows by their GROUP BY values, in order of first
// appearance; one empty group for an aggregate over no rows.
DbResult<void> group_rows(SelectRun& q) {
  std::unordered_multimap<size_t, size_t> by_hash;
  for (size_t i = 0; i < q.src.size(); ++i) {
    Row key;
    key.reserve(q.s.group_by.size());
    for (const auto& g : q.s.group_by) {
      BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(g, q.view(q.src[i]), q.params));
      key.push_back(std::move(v));
    }
    size_t h = hash_values(key);
    std::optional<size_t> found;
    auto [lo, hi] = by_hash.equal_range(h);
    for (auto it = lo; it != hi && !found; ++it)
      if (q.groups[it->second].key == key) found = it->second;
    if (!found) {
      found = q.groups.size();
      by_hash.emplace(h, *found);
      q.groups.push_back(Group{std::move(key), {}});
    }
    q.groups[*found].rows.push_back(i);
  }
  if (q.s.group_by.empty() && q.src.empty()) q.groups.push_back(Group{});
  return {};
}

// The output rows of an aggregated query: one per group that passes HAVING.
DbResult<void> project_groups(SelectRun& q) {
  BASE_TRY(group_rows(q));
  q.group_rows.resize(q.groups.size());
  for (size_t g = 0; g < q.groups.size(); ++g) {
    auto& rows = q.group_rows[g];
    for (size_t i : q.groups[g].rows) rows.push_back(q.src[i]);
    if (q.s.having) {
      BASE_ASSIGN_OR_RETURN(Value v, eval_agg_expr(*q.s.having, q.qnames, q.names, rows, q.params));
      if (!(v.kind() == ValueKind::Boolean && v.as_bool())) continue;
    }
    OutRow o;
    o.group = g;
    if (!q.groups[g].rows.empty()) o.source = q.groups[g].rows.front();
    for (const auto& item : q.s.items) {
      if (item.is_wildcard()) {
        if (!rows.empty())
          o.values.insert(o.values.end(), rows.front().begin(), rows.front().end());
      } else {
        BASE_ASSIGN_OR_RETURN(Value v,
                              eval_agg_expr(*item.expr, q.qnames, q.names, rows, q.params));
        o.values.push_back(std::move(v));
      }
    }
    if (q.out.empty()) q.result.columns = output_labels(q.s, q.names);
    q.out.push_back(std::move(o));
  }
  return {};
}

// DISTINCT: the first of each run of equal output rows, in order.
void keep_distinct(std::vector<OutRow>& out) {
  std::unordered_multimap<size_t, size_t> seen;  // hash -> index in kept
  std::vector<OutRow> kept;
  for (auto& o : out) {
    size_t h = hash_values(o.values);
    bool dup = false;
    auto [lo, hi] = seen.equal_range(h);
    for (auto it = lo; it != hi && !dup; ++it) dup = kept[it->second].values == o.values;
    if (dup) continue;
    seen.emplace(h, kept.size());
    kept.push_back(std::move(o));
  }
  out = std::move(kept);
}

// The ORDER BY keys of every output row. Plain queries take a key from
// their own source row first. After DISTINCT or grouping an output row
// stands for several source rows, so its own values (by label) come first,
// then the first source row it stands for; an aggregate key is computed
// over the group.
DbResult<std::vector<std::vector<Value>>> order_keys(const SelectRun& q) {
  const bool output_first = q.s.distinct || q.aggregated;
  const std::vector<std::string>& labels = q.result.columns;
  std::vector<std::vector<Value>> keys(q.out.size());
  for (size_t r = 0; r < q.out.size(); ++r) {
    const OutRow& o = q.out[r];
    RowView source_view = q.view(o.source ? q.src[*o.source] : RowValues{});
    RowView output_view{labels, labels, o.values};
    for (const auto& item : q.s.order_by) {
      if (q.aggregated && o.group && contains_agg(item.expr)) {
        BASE_ASSIGN_OR_RETURN(
            Value v, eval_agg_expr(item.expr, q.qnames, q.names, q.group_rows[*o.group], q.params));
        keys[r].push_back(std::move(v));
        continue;
      }
      const RowView& first = output_first ? output_view : source_view;
      const RowView& second = output_first ? source_view : output_view;
      auto v = eval_expr_qual(item.expr, first, q.params);
      if (!v.ok()) v = eval_expr_qual(item.expr, second, q.params);
      if (!v.ok()) return base::err(std::move(v).error());
      keys[r].push_back(std::move(v).value());
    }
  }
  return keys;
}

// ORDER BY: a stable sort of the output rows by their keys.
DbResult<void> order_rows(SelectRun& q) {
  BASE_ASSIGN_OR_RETURN(auto keys, order_keys(q));
  std::vector<size_t> order(q.out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& by = q.s.order_by;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < by.size(); ++k) {
      auto c = cmp_values(keys[a][k], keys[b][k]);
      if (c == 0) continue;
      return by[k].desc ? c > 0 : c < 0;
    }
    return false;
  });
  std::vector<OutRow> sorted;
  sorted.reserve(q.out.size());
  for (size_t i : order) sorted.push_back(std::move(q.out[i]));
  q.out = std::move(sorted);
  return {};
}

// OFFSET and LIMIT: the rows of the window become the result's.
void take_window(SelectRun& q) {
  size_t begin = 0, end = q.out.size();
  if (q.s.offset) begin = *q.s.offset < q.out.size() ? size_t(*q.s.offset) : q.out.size();
  if (q.s.limit && *q.s.limit < end - begin) end = begin + size_t(*q.s.limit);
  q.result.rows.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) q.result.rows.push_back(std::move(q.out[i].values));
}

bool is_aggregated(const Statement::Select& s) {
  if (!s.group_by.empty()) return true;
  for (const auto& item : s.items)
    if (!item.is_wildcard() && is_agg_call(*item.expr)) return true;
  return false;
}

}  // namespace

DbResult<QueryResult> exec_select(Database& db, const Statement::Select& s,
                                  std::span<const Value> params, uint64_t txn) {
  const TableSchema* from = db.table(s.from);
  if (!from) return base::err(DbError::not_found("Table '" + s.from + "' not found"));
  Snapshot scratch;
  SelectRun q(s, params, db.txn_manager.snapshot_ref(txn, scratch), db.txn_manager.committed,
              *from);
  if (s.from_alias || !s.joins.empty()) q.add_names(*from, s.from_alias);

  if (s.joins.empty()) {
    BASE_TRY(scan_table(db, q, *from));
  } else {
    BASE_TRY(join_rows(db, q, *from));
  }
  q.aggregated = is_aggregated(s);
  if (q.aggregated) {
    BASE_TRY(project_groups(q));
  } else {
    BASE_TRY(project_rows(q));
  }
  if (s.distinct) keep_distinct(q.out);
  if (!s.order_by.empty()) BASE_TRY(order_rows(q));
  take_window(q);
  return std::move(q.result);
}

}  // namespace db_engine

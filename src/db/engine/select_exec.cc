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

}  // namespace

DbResult<QueryResult> exec_select(Database& db, const Statement::Select& s,
                                  std::span<const Value> params, uint64_t txn) {
  const TableSchema* from = db.table(s.from);
  if (!from) return base::err(DbError::not_found("Table '" + s.from + "' not found"));
  Snapshot scratch;
  const Snapshot& snap = db.txn_manager.snapshot_ref(txn, scratch);
  const auto& committed = db.txn_manager.committed;

  // Column names, qualified and plain. A single table without an alias uses
  // the names the table keeps; joins and aliases build their own lists.
  std::vector<std::string> qname_list, name_list;
  std::span<const std::string> qnames = from->qualified_names(), names = from->column_names();
  auto add_names = [&](const TableSchema& t, const std::optional<std::string>& alias) {
    const std::string& q = alias ? *alias : t.name;
    for (const auto& c : t.column_names()) {
      qname_list.push_back(q + "." + c);
      name_list.push_back(c);
    }
    qnames = qname_list;
    names = name_list;
  };
  if (s.from_alias || !s.joins.empty()) add_names(*from, s.from_alias);

  std::vector<Row> joined;  // materialised rows when there are joins
  std::vector<RowValues> src;
  const Expr* where = s.where_clause ? &*s.where_clause : nullptr;

  if (s.joins.empty()) {
    auto take = [&](const VersionedRow& row, bool known) -> DbResult<void> {
      if (!snap.is_visible(row, committed)) return {};
      if (where && !known) {
        BASE_ASSIGN_OR_RETURN(bool ok,
                              eval_condition(*where, RowView{qnames, names, row.values}, params));
        if (!ok) return {};
      }
      src.emplace_back(row.values);
      return {};
    };
    BASE_ASSIGN_OR_RETURN(auto cand, index_candidates(db, *from, where, params));
    if (cand) {
      for (size_t p : cand->positions)
        BASE_TRY(take(from->rows[p], cand->satisfies_where(from->rows[p].values)));
    } else {
      for (const auto& row : from->rows) BASE_TRY(take(row, false));
    }
  } else {
    for (const auto& row : from->rows)
      if (snap.is_visible(row, committed)) joined.push_back(row.values);
    for (const auto& j : s.joins) {
      const TableSchema* jt = db.table(j.table);
      if (!jt) return base::err(DbError::not_found("Table '" + j.table + "' not found"));
      add_names(*jt, j.alias);
      std::vector<const Row*> right;
      for (const auto& row : jt->rows)
        if (snap.is_visible(row, committed)) right.push_back(&row.values);
      std::vector<Row> next;
      Row buf;
      for (const Row& left : joined) {
        bool any = false;
        for (const Row* r : right) {
          buf = left;
          buf.insert(buf.end(), r->begin(), r->end());
          BASE_ASSIGN_OR_RETURN(bool ok, eval_condition(j.on, RowView{qnames, names, buf}, params));
          if (ok) {
            next.push_back(std::move(buf));
            any = true;
          }
        }
        if (j.left && !any) {
          buf = left;
          buf.resize(left.size() + jt->columns.size());
          next.push_back(std::move(buf));
        }
      }
      joined = std::move(next);
    }
    for (const Row& row : joined) {
      if (where) {
        BASE_ASSIGN_OR_RETURN(bool ok, eval_condition(*where, RowView{qnames, names, row}, params));
        if (!ok) continue;
      }
      src.emplace_back(row);
    }
  }

  bool aggregated = !s.group_by.empty();
  for (const auto& item : s.items)
    if (!item.is_wildcard() && is_agg_call(*item.expr)) aggregated = true;

  QueryResult result;
  std::vector<OutRow> out;
  std::vector<Group> groups;
  std::vector<std::vector<RowValues>> group_rows;

  if (!aggregated) {
    result.columns = output_labels(s, names);
    // Without DISTINCT or ORDER BY, the rows past LIMIT + OFFSET are dropped
    // below, so they need not be built (a `LIMIT 1` over a large table would
    // otherwise copy every value of it). Only when every item is `*` or a
    // column: those evaluate alike for every row (a name that does not
    // resolve fails on the first), so leaving the rest out changes no
    // result; one row is always built.
    size_t build = src.size();
    if (s.limit && !s.distinct && s.order_by.empty() &&
        std::all_of(s.items.begin(), s.items.end(), [](const auto& item) {
          return item.is_wildcard() || item.expr->kind() == Expr::Kind::Column;
        })) {
      const uint64_t window = *s.limit + s.offset.value_or(0);
      if (window >= *s.limit && window < build) build = std::max<size_t>(size_t(window), 1);
    }
    build = std::min(build, src.size());
    out.reserve(build);
    for (size_t i = 0; i < build; ++i) {
      OutRow o;
      o.source = i;
      for (const auto& item : s.items) {
        if (item.is_wildcard()) {
          o.values.insert(o.values.end(), src[i].begin(), src[i].end());
        } else {
          BASE_ASSIGN_OR_RETURN(Value v,
                                eval_expr_qual(*item.expr, RowView{qnames, names, src[i]}, params));
          o.values.push_back(std::move(v));
        }
      }
      out.push_back(std::move(o));
    }
  } else {
    std::unordered_multimap<size_t, size_t> by_hash;
    for (size_t i = 0; i < src.size(); ++i) {
      Row key;
      key.reserve(s.group_by.size());
      for (const auto& g : s.group_by) {
        BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(g, RowView{qnames, names, src[i]}, params));
        key.push_back(std::move(v));
      }
      size_t h = hash_values(key);
      std::optional<size_t> found;
      auto [lo, hi] = by_hash.equal_range(h);
      for (auto it = lo; it != hi && !found; ++it)
        if (groups[it->second].key == key) found = it->second;
      if (!found) {
        found = groups.size();
        by_hash.emplace(h, *found);
        groups.push_back(Group{std::move(key), {}});
      }
      groups[*found].rows.push_back(i);
    }
    if (s.group_by.empty() && src.empty()) groups.push_back(Group{});
    group_rows.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      auto& rows = group_rows[g];
      for (size_t i : groups[g].rows) rows.push_back(src[i]);
      if (s.having) {
        BASE_ASSIGN_OR_RETURN(Value v, eval_agg_expr(*s.having, qnames, names, rows, params));
        if (!(v.kind() == ValueKind::Boolean && v.as_bool())) continue;
      }
      OutRow o;
      o.group = g;
      if (!groups[g].rows.empty()) o.source = groups[g].rows.front();
      for (const auto& item : s.items) {
        if (item.is_wildcard()) {
          if (!rows.empty())
            o.values.insert(o.values.end(), rows.front().begin(), rows.front().end());
        } else {
          BASE_ASSIGN_OR_RETURN(Value v, eval_agg_expr(*item.expr, qnames, names, rows, params));
          o.values.push_back(std::move(v));
        }
      }
      if (out.empty()) result.columns = output_labels(s, names);
      out.push_back(std::move(o));
    }
  }

  if (s.distinct) {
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

  if (!s.order_by.empty()) {
    // Plain queries take a key from their own source row first. After
    // DISTINCT or grouping an output row stands for several source rows, so
    // its own values (by label) come first, then the first source row it
    // stands for; an aggregate key is computed over the group.
    const bool output_first = s.distinct || aggregated;
    const std::vector<std::string>& labels = result.columns;
    std::vector<std::vector<Value>> keys(out.size());
    for (size_t r = 0; r < out.size(); ++r) {
      const OutRow& o = out[r];
      RowView source_view{qnames, names, o.source ? src[*o.source] : RowValues{}};
      RowView output_view{labels, labels, o.values};
      for (const auto& item : s.order_by) {
        if (aggregated && o.group && contains_agg(item.expr)) {
          BASE_ASSIGN_OR_RETURN(
              Value v, eval_agg_expr(item.expr, qnames, names, group_rows[*o.group], params));
          keys[r].push_back(std::move(v));
          continue;
        }
        const RowView& first = output_first ? output_view : source_view;
        const RowView& second = output_first ? source_view : output_view;
        auto v = eval_expr_qual(item.expr, first, params);
        if (!v.ok()) v = eval_expr_qual(item.expr, second, params);
        if (!v.ok()) return base::err(std::move(v).error());
        keys[r].push_back(std::move(v).value());
      }
    }
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      for (size_t k = 0; k < s.order_by.size(); ++k) {
        auto c = cmp_values(keys[a][k], keys[b][k]);
        if (c == 0) continue;
        return s.order_by[k].desc ? c > 0 : c < 0;
      }
      return false;
    });
    std::vector<OutRow> sorted;
    sorted.reserve(out.size());
    for (size_t i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }

  size_t begin = 0, end = out.size();
  if (s.offset) begin = *s.offset < out.size() ? size_t(*s.offset) : out.size();
  if (s.limit && *s.limit < end - begin) end = begin + size_t(*s.limit);
  result.rows.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) result.rows.push_back(std::move(out[i].values));
  return result;
}

}  // namespace db_engine

/*
 * Collects exports and wrappers from static initialisers and sorts the exports by position on
 * first read; adding an entry later can move the array, so pointers taken earlier must not be
 * kept.
 */
#include "addon/export_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace addon {

namespace {
std::vector<ExportDef>& table() {
  // Created on first call, because an initialiser in another file may add an export before this
  // file's own dynamic initialisation would have run.
  static std::vector<ExportDef>* t = new std::vector<ExportDef>();
  return *t;
}
bool sorted = false;

void sort_once() {
  if (sorted) return;
  auto& t = table();
  std::sort(t.begin(), t.end(),
            [](const ExportDef& a, const ExportDef& b) { return a.position < b.position; });
  sorted = true;
}
}  // namespace

bool add_export(const ExportDef& def) {
  table().push_back(def);
  sorted = false;
  return true;
}

const ExportDef* exports_begin() {
  sort_once();
  return table().data();
}
const ExportDef* exports_end() {
  sort_once();
  return table().data() + table().size();
}

namespace {
std::vector<std::pair<int, ExportWrapper>>& wrappers() {
  static auto* w = new std::vector<std::pair<int, ExportWrapper>>();
  return *w;
}
}  // namespace

bool add_export_wrapper(int position, ExportWrapper wrap) {
  wrappers().emplace_back(position, wrap);
  return true;
}

ExportWrapper export_wrapper(int position) {
  // With two wrappers for one position, the one added first wins.
  for (const auto& [p, w] : wrappers())
    if (p == position) return w;
  return nullptr;
}

}  // namespace addon

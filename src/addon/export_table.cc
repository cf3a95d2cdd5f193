#include "addon/export_table.h"

#include <algorithm>
#include <vector>

namespace addon {

namespace {
std::vector<ExportDef>& table() {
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

}  // namespace addon

/*
 * Maps request paths to Brotli byte spans without copying them; the table holds only the loader
 * page.
 */
#include "config/asset_table.hpp"

#include "tolmi/embedded/loader_page.hpp"

namespace tolmi::config {

// Replaces any earlier span under the same path; the bytes are referenced, never copied.
void AssetTable::insert(std::string path, Bytes brotli_bytes) {
  assets_.insert_or_assign(std::move(path), brotli_bytes);
}

std::optional<AssetTable::Bytes> AssetTable::find(std::string_view path) const {
  const auto found = assets_.find(path);
  if (found == assets_.end()) return std::nullopt;
  return found->second;
}

AssetTable embedded_assets() {
  AssetTable table;
  table.insert(std::string(LOADER_PAGE_PATH), embedded::loader_page());
  return table;
}

}  // namespace tolmi::config

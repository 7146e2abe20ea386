#pragma once
// The program's embedded assets: the pages the shell serves under the local origin, each kept
// Brotli-compressed in the program's constant data. The shell decompresses an asset when it
// serves it.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolmi::config {

class AssetTable {
 public:
  using Bytes = std::span<const unsigned char>;

  // Adds or replaces the asset at `path` (for example "/index.html"). The bytes are not
  // copied: they must outlive the table (the program's constant data does).
  void insert(std::string path, Bytes brotli_bytes);

  // The Brotli-compressed bytes stored under `path`. Paths are compared as whole texts, byte
  // for byte: "/index.html" is found, "/" and "/INDEX.HTML" are not.
  std::optional<Bytes> find(std::string_view path) const;

  std::size_t size() const { return assets_.size(); }
  // Path and bytes in byte order of the path.
  const std::map<std::string, Bytes, std::less<>>& entries() const { return assets_; }

 private:
  std::map<std::string, Bytes, std::less<>> assets_;
};

// The path of the loader page, the one embedded asset.
inline constexpr std::string_view LOADER_PAGE_PATH = "/index.html";

// The program's embedded asset table: "/index.html", the loader page (frontend/index.html with
// the remote origin filled in), Brotli-compressed at build time. No content-security hashes.
AssetTable embedded_assets();

}  // namespace tolmi::config

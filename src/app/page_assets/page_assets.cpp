/*
 * Finds embedded page files by exact path with a linear scan, handing out pointers into the
 * embedded table, not copies.
 */
#include "app/page_assets/page_assets.h"

namespace qv::app::page_assets {

// Defined in the generated page_assets_data.cpp.
std::span<const Asset> EmbeddedAssets();

const Asset* Find(std::string_view path) {
  for (const Asset& a : EmbeddedAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::span<const Asset> All() { return EmbeddedAssets(); }

}  // namespace qv::app::page_assets

/*
 * Turns taxonomy and catalog positions into display text, turns text back into catalog rows, and
 * builds numbered asset paths. Both catalog directions find their catalog through the field, and a
 * failed lookup shows as an empty string or a (0, false) pair, not as an error. The reverse
 * direction tries the SKU index first and then a text index that is built once, on its first use.
 * Sample wraps its number into the album's range and leaves the formatting to AssetPath.
 */
#include "core/engine/model/lookup.h"

#include <variant>

#include "platform/text/text.h"

namespace fen::model {

namespace {

// The result is borrowed from the map's shared_ptr, so it is valid only while something still owns
// the catalog. A null pointer stored in the map looks the same to callers as an unknown name.
const Catalog* FindCatalog(const CatalogMap& catalogs, const Field& field) {
  if (field.CatalogName.empty()) return nullptr;
  auto it = catalogs.find(field.CatalogName);
  return it == catalogs.end() ? nullptr : it->second.get();
}

// The bound is the entry's own size, because a row may hold fewer attributes than the catalog
// names. A value that is not text also gives nullptr.
const std::string* TextAt(const CatalogEntry& entry, int64_t col) {
  if (col < 0 || col >= static_cast<int64_t>(entry.Attrs.size())) return nullptr;
  return std::get_if<std::string>(&entry.Attrs[static_cast<size_t>(col)]);
}

}  // namespace

std::string ResolveTaxonomyValue(const Config& cfg, const Field& field, ValueIdx idx) {
  if (field.TaxonomyName.empty()) return "";
  auto it = cfg.Taxonomy.find(field.TaxonomyName);
  if (it == cfg.Taxonomy.end()) return "";
  const std::string* value = it->second.ValueAt(idx);
  return value != nullptr ? *value : std::string();
}

std::string ResolveCatalogValue(const CatalogMap& catalogs, CatalogIdx row, const Field& field) {
  const Catalog* cat = FindCatalog(catalogs, field);
  const CatalogEntry* found = cat == nullptr ? nullptr : At(cat->Entries, row);
  if (found == nullptr) return "";
  const CatalogEntry& entry = *found;
  if (auto sku = cat->AttrIndex.find("sku"); sku != cat->AttrIndex.end()) {
    if (const std::string* text = TextAt(entry, sku->second)) return *text;
  }
  const int64_t cols = static_cast<int64_t>(cat->AttrNames.size());
  for (int64_t col = 0; col < cols; ++col) {
    if (const std::string* text = TextAt(entry, col)) return *text;
  }
  return Sprintf("catalog_%d", row);
}

std::string ResolveCatalogValue(const Config& cfg, const Field& field, CatalogIdx row) {
  return ResolveCatalogValue(cfg.Catalogs, row, field);
}

std::pair<CatalogIdx, bool> ResolveCatalogIndex(const CatalogMap& catalogs,
                                                std::string_view display, const Field& field) {
  const Catalog* cat = FindCatalog(catalogs, field);
  if (cat == nullptr) return {CatalogIdx(0), false};
  // The SKU index first, then the first row in row order holding the text, as a scan would.
  if (auto it = cat->SKUIndex.find(display); it != cat->SKUIndex.end()) {
    // An indexed row that lies outside Entries is not returned; the text index gets its turn
    // instead.
    if (At(cat->Entries, it->second) != nullptr) return {it->second, true};
  }
  const auto& first = cat->TextIndex.Of(cat->Entries);
  if (auto it = first.find(display); it != first.end()) return {it->second, true};
  return {CatalogIdx(0), false};
}

// The map's keys are views into the strings of entries, so those strings must stay in place and
// unchanged after the first call. Later calls return the finished map without looking at their
// argument. Threads that race on the first call wait in call_once until one of them has built it.
const std::unordered_map<std::string_view, CatalogIdx>& CatalogTextIndex::Of(
    const std::vector<CatalogEntry>& entries) const {
  State& state = *state_;
  std::call_once(state.once, [&] {
    for (size_t row = 0; row < entries.size(); ++row) {
      for (const Scalar& attr : entries[row].Attrs) {
        // The first row (and within it the first attribute) to hold a text keeps it.
        if (const std::string* text = std::get_if<std::string>(&attr)) {
          state.first.emplace(*text, CatalogIdx(static_cast<int64_t>(row)));
        }
      }
    }
  });
  return state.first;
}

// With Count 120 the width is 3, so n = 7 becomes "007". n is not checked against Count, and a
// longer number is written in full. The default folder uses Name even when Prefix replaces it in
// the file name.
std::string AssetPath(const AssetSpec& spec, int64_t n) {
  const std::string& prefix = spec.Prefix.empty() ? spec.Name : spec.Prefix;
  const size_t width = Itoa(spec.Count).size();
  std::string number = Itoa(n);
  if (number.size() < width) {
    // Zeros go after the sign, as "%0*d" pads.
    const size_t at = n < 0 ? 1 : 0;
    number.insert(at, width - number.size(), '0');
  }
  std::string file;
  file.reserve(prefix.size() + number.size() + spec.Format.size() + 2);
  file += prefix;
  file += '-';
  file += number;
  file += '.';
  file += spec.Format;
  if (!spec.BaseURL.empty()) return spec.BaseURL + "/" + file;
  return "assets/" + spec.Name + "/" + file;
}

std::string Sample(const AssetSpec& spec, int64_t n) {
  if (spec.Count <= 0) return AssetPath(spec, 1);
  int64_t k = n % spec.Count;
  // The remainder takes the sign of n: for Count 10, n = -1 leaves -1, which becomes 9 here and
  // asset 10 below.
  if (k < 0) k += spec.Count;
  return AssetPath(spec, k + 1);
}

}  // namespace fen::model

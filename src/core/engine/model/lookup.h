// Display texts and reverse lookups of taxonomy and catalog values, and the file paths of
// generated assets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/model/config.h"

namespace fen::model {

using CatalogMap = NameMap<std::shared_ptr<const Catalog>>;

// The text of value index idx of the field's taxonomy; empty when the field names no
// taxonomy of the configuration or idx is no position of its Values.
std::string ResolveTaxonomyValue(const Config& cfg, const Field& field, ValueIdx idx);

// The display text of a row of the field's catalog: the row's "sku" when the catalog has
// that attribute and the row holds a text there; else the row's first text attribute in
// AttrNames order; else "catalog_<row>". Empty when the field names no catalog, the catalog
// is unknown, or the row is negative or past the last entry.
std::string ResolveCatalogValue(const CatalogMap& catalogs, CatalogIdx row, const Field& field);
// The same over the configuration's Catalogs.
std::string ResolveCatalogValue(const Config& cfg, const Field& field, CatalogIdx row);

// The reverse of ResolveCatalogValue: the row whose SKU is the text, else the first row
// (scanning rows, then attributes, in order) with a text attribute equal to it. (0, false)
// when nothing matches, the catalog is unknown or the field names none. Answers from the
// catalog's TextIndex: the first call over a catalog builds it, later calls allocate nothing.
std::pair<CatalogIdx, bool> ResolveCatalogIndex(const CatalogMap& catalogs,
                                                std::string_view display, const Field& field);

// The path of asset n (numbered from 1): "<prefix>-<n>.<format>", n padded with zeros to the
// number of digits of Count, the prefix being Prefix or else Name; under BaseURL + "/" when
// a base is set, else under "assets/<Name>/". For example assets/cats/cats-007.png.
std::string AssetPath(const AssetSpec& spec, int64_t n);

// The path of asset (n mod Count) + 1, so any number picks one of the Count assets (a
// negative n counts from the end; an album without assets gives asset 1).
std::string Sample(const AssetSpec& spec, int64_t n);

}  // namespace fen::model

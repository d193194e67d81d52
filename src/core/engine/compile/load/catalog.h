// Catalogs (named tables of entries, inline or read from a JSON-lines file beside the
// scenario) and asset albums (numbered series of media files of one format).
//
//   Result<ConvertedCatalogs> c = convertCatalogs(raw.Catalog, configDir);
//   Result<AssetMap> a = convertAssets(raw.Assets);
//
// A catalog file is read only when its name stays inside the scenario directory, symbolic
// links followed, and is a regular file of at most files::kMaxLocalFileBytes: a pipe or a
// device is never opened. Each call works on its own records and keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "core/engine/model/runtime.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace fen::load {

using CatalogMap = model::NameMap<std::shared_ptr<const model::Catalog>>;
using AssetMap = model::NameMap<std::shared_ptr<const model::AssetSpec>>;

struct ConvertedCatalogs {
  CatalogMap Catalogs;
  model::NameMap<std::string> Fingerprints;  // of each file's bytes, or of the inline JSON
};

// Every catalog, by name. Problems of all catalogs are collected into one error, "catalog
// validation found %d error(s):\n  %s", and then no catalog is kept; the count is of every
// problem, while of one catalog's faults only the first 100 are listed, followed by "... and %d
// more faults in catalog %q". A file is streamed, never held whole, and a catalog stops
// keeping its entries at its first fault, so a large faulty file costs one entry and the
// reader's piece of text beyond the entries kept. Attribute columns are
// numbered in the order names first appear: entry by entry, and within an entry in the order
// its keys are written. dir is the scenario directory; empty when there is none.
[[nodiscard]] Result<ConvertedCatalogs> convertCatalogs(
    const model::NameMap<authoring::RawCatalogDef>& raw, std::string_view dir);

// One entry of a catalog file: its attributes in the order they are written (a repeated key
// keeps its first place and its last value).
struct JSONLEntry {
  std::vector<std::pair<std::string, model::Scalar>> Attrs;
};

// The objects of a stream of JSON values, numbers at their top level converted by
// numberToScalar. "line %d: %w" for a syntax error or a value that is no object, "line %d:
// value is null, expected a JSON object" for a null. Allocates per entry.
[[nodiscard]] Result<std::vector<JSONLEntry>> parseJSONLCatalog(std::string_view bytes);
// The same, the text read piece bytes at a time as a file is (1 MiB there): every piece size
// gives the same entries, or the same error naming the same line.
[[nodiscard]] Result<std::vector<JSONLEntry>> parseJSONLCatalogInPieces(std::string_view bytes,
                                                                        size_t piece);

// A JSON number's text as an integer when it is a base-10 integer that fits 64 bits, else as
// a float when it is within range, else as the JSON number itself.
model::Scalar numberToScalar(std::string_view text);

// The value type a from_catalog field over attribute attrIdx gets: that of the first entry
// holding a value there (int, float, else dimension); dimension when none does. Warns once
// when later values differ; the names only label that warning.
model::ValueTypeEnum catalogAttrValueType(const model::Catalog& catalog, int64_t attrIdx,
                                          std::string_view fieldName, std::string_view catalogName,
                                          std::string_view attrName);

// Every album, by name, checked in name order; the first problem ends the conversion.
[[nodiscard]] Result<AssetMap> convertAssets(const model::NameMap<authoring::RawAssetSpec>& raw);

}  // namespace fen::load

// Field sampling at creation: taxonomy fields with "random" (in dependency order), catalog
// rows and attributes, asset files and fake-data templates, written into the new row's live
// columns. The first failure stops sampling; CreateEntity then takes the row back.
#include "core/engine/store/sample.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/engine/model/lookup.h"
#include "core/engine/store/store.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace fen::store {
namespace {

using model::FieldIdx;
using model::ValueTypeEnum;

// A unit draw: the low 53 bits of one 64-bit draw, times 2^-53.
double UnitDraw() {
  return static_cast<double>(random::Uint64() & ((uint64_t{1} << 53) - 1)) * 0x1.0p-53;
}

double ScalarToFloat(const model::Scalar& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&v)) return *d;
  return 0.0;
}

int64_t ScalarToInt(const model::Scalar& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) return model::SaturatingInt64(std::trunc(*d));
  return 0;
}

// The working state of one creation: small lists searched by name (a type has few taxonomy
// and catalog fields, so a scan beats a map and allocates only when there are any).
template <class V>
struct Small {
  std::vector<std::pair<std::string_view, V>> items;
  V* find(std::string_view k) {
    for (auto& [key, v] : items) {
      if (key == k) return &v;
    }
    return nullptr;
  }
  void set(std::string_view k, V v) {
    if (V* old = find(k)) {
      *old = std::move(v);
    } else {
      items.emplace_back(k, std::move(v));
    }
  }
};

}  // namespace

std::string_view sampleCategoricalDistribution(const model::CategoricalDistribution& dist) {
  if (dist.empty()) return {};
  const double u = UnitDraw();
  double sum = 0;
  std::string_view last;
  for (const auto& [value, p] : dist) {
    sum += p;
    last = value;
    if (u < sum) return value;
  }
  return last;
}

Result<std::string_view> sampleWeights(std::string_view taxonomy,
                                       const model::NameMap<int64_t>& weights) {
  if (weights.empty()) return std::string_view();
  __extension__ __int128 total = 0;
  for (const auto& [key, w] : weights) total += w;
  if (total < 0) {
    return Fail(Errorf("taxonomy %q: weights sum to %d; a weighted draw needs a positive sum",
                       taxonomy, static_cast<int64_t>(total)));
  }
  if (total > std::numeric_limits<int64_t>::max()) {
    return Fail(Errorf("taxonomy %q: weights sum beyond the largest 64-bit integer", taxonomy));
  }
  if (total == 0) {
    int64_t k = random::IntN(static_cast<int64_t>(weights.size()));
    for (const auto& [key, w] : weights) {
      if (k-- == 0) return std::string_view(key);
    }
  }
  const int64_t r = random::IntN(static_cast<int64_t>(total));
  __extension__ __int128 running = 0;
  std::string_view last;
  for (const auto& [key, w] : weights) {
    running += w;
    last = key;
    if (r < running) return std::string_view(key);
  }
  return last;  // not reached: the running sum ends at the total, which is above r
}

Result<std::string> SampleTaxonomy(const model::TaxonomyDefinition& def, std::string_view parent) {
  if (!def.Distribution.empty())
    return std::string(sampleCategoricalDistribution(def.Distribution));
  if (!def.ConditionalDistributions.empty()) {
    auto it = def.ConditionalDistributions.find(std::string(parent));
    if (it == def.ConditionalDistributions.end()) {
      return Fail(
          Errorf("taxonomy %q: no conditional distribution for parent value %q", def.Name, parent));
    }
    return std::string(sampleCategoricalDistribution(it->second));
  }
  if (!def.Lookups.empty()) {
    std::optional<std::string> text = def.LookupText(parent);
    if (!text) return Fail(Errorf("taxonomy %q: no lookup for parent value %q", def.Name, parent));
    return std::move(*text);
  }
  if (!def.Weights.empty()) {
    if (def.Dependency.empty()) {
      Result<std::string_view> k = sampleWeights(def.Name, def.Weights);
      if (!k) return Fail(k.error());
      return std::string(*k);
    }
    if (def.Weights.find(parent) == def.Weights.end()) {
      return Fail(Errorf("taxonomy %q: no weight for parent value %q", def.Name, parent));
    }
    return std::string(parent);
  }
  if (!def.Options.empty()) {
    return def.Options[static_cast<size_t>(random::IntN(static_cast<int64_t>(def.Options.size())))];
  }
  return Fail(Errorf("taxonomy %q: no sampling strategy defined", def.Name));
}

Status ArchetypeEntityStore::SampleTaxonomies(const model::Config& cfg, ArchetypeView v) {
  const model::StateMachine& m = v.GetMachine();
  const size_t nf = m.Fields.size();

  // 1. The taxonomy fields, by the taxonomy they are named after.
  Small<FieldIdx> taxFields;
  for (size_t i = 0; i < nf; ++i) {
    if (cfg.Taxonomy.find(m.Fields[i].Name) != cfg.Taxonomy.end()) {
      taxFields.set(m.Fields[i].Name, FieldIdx(static_cast<int64_t>(i)));
    }
  }

  // 2. What the row already holds serves as a parent value: inherited and initial values too.
  Small<std::string> known;
  for (const auto& [name, f] : taxFields.items) {
    if (m.FieldMapping[static_cast<size_t>(f.value())].ValueType != ValueTypeEnum::kInt) continue;
    const model::TaxonomyDefinition& def = cfg.Taxonomy.find(name)->second;
    const int64_t idx = v.GetInt(f);
    if (idx >= 0 && idx < static_cast<int64_t>(def.Values.size())) {
      known.set(name, def.Values[static_cast<size_t>(idx)]);
    }
  }

  // 3. The "random" taxonomy fields, parents before children.
  if (!taxFields.items.empty()) {
    for (const std::string& t : cfg.TaxonomyOrder) {
      const FieldIdx* f = taxFields.find(t);
      if (f == nullptr) continue;
      const model::Field& field = m.Fields[static_cast<size_t>(f->value())];
      if (field.Func != "random") continue;
      auto dit = cfg.Taxonomy.find(t);
      if (dit == cfg.Taxonomy.end()) continue;
      const model::TaxonomyDefinition& def = dit->second;
      std::string parent;
      if (!def.Dependency.empty()) {
        if (const std::string* p = known.find(def.Dependency)) parent = *p;
      }
      Result<std::string> value = SampleTaxonomy(def, parent);
      if (!value) return Fail(Errorf("sampling taxonomy %q: %w", t, value.error()));
      switch (m.FieldMapping[static_cast<size_t>(f->value())].ValueType) {
        case ValueTypeEnum::kInt: {
          auto vi = def.ValueIndex.find(*value);
          if (vi == def.ValueIndex.end()) {
            return Fail(Errorf("taxonomy %q: sampled value %q not in value registry", t, *value));
          }
          v.SetInt(*f, vi->second.value());
          break;
        }
        case ValueTypeEnum::kFloat: {
          double x = 0.0;
          if (!def.Lookups.empty()) {
            if (auto li = def.Lookups.find(parent); li != def.Lookups.end()) {
              x = ScalarToFloat(li->second);
            }
          } else if (auto wi = def.Weights.find(*value); wi != def.Weights.end()) {
            x = static_cast<double>(wi->second);
          }
          v.SetFloat(*f, x);
          break;
        }
        default:
          break;  // a dimension field is not written
      }
      known.set(t, std::move(*value));
    }
  }

  if (cfg.Catalogs.empty()) return Ok();

  // 4. Catalog rows; a later field of the same catalog replaces the recorded row.
  Small<int64_t> drawn;
  for (size_t i = 0; i < nf; ++i) {
    const model::Field& field = m.Fields[i];
    if (field.CatalogName.empty() || field.Func != "random") continue;
    auto c = cfg.Catalogs.find(field.CatalogName);
    if (c == cfg.Catalogs.end() || c->second == nullptr || c->second->Entries.empty()) continue;
    const int64_t r = random::IntN(static_cast<int64_t>(c->second->Entries.size()));
    v.SetInt(FieldIdx(static_cast<int64_t>(i)), r);
    drawn.set(field.CatalogName, r);
  }

  // 5. Attributes of the drawn rows.
  if (drawn.items.empty()) return Ok();
  for (size_t i = 0; i < nf; ++i) {
    const model::Field& field = m.Fields[i];
    if (field.CatalogName.empty() || field.Func != "from_catalog") continue;
    const int64_t* r = drawn.find(field.CatalogName);
    if (r == nullptr) continue;
    const model::Catalog& cat = *cfg.Catalogs.find(field.CatalogName)->second;
    auto ai = cat.AttrIndex.find(field.CatalogAttr);
    if (ai == cat.AttrIndex.end()) continue;
    const model::CatalogEntry& entry = cat.Entries[static_cast<size_t>(*r)];
    if (ai->second < 0 || ai->second >= static_cast<int64_t>(entry.Attrs.size())) continue;
    const model::Scalar& a = entry.Attrs[static_cast<size_t>(ai->second)];
    const FieldIdx f(static_cast<int64_t>(i));
    switch (m.FieldMapping[i].ValueType) {
      case ValueTypeEnum::kInt:
        v.SetInt(f, ScalarToInt(a));
        break;
      case ValueTypeEnum::kFloat:
        v.SetFloat(f, ScalarToFloat(a));
        break;
      case ValueTypeEnum::kDimension:
        v.SetDimension(f, v.InternDimension(model::ToString(a)));
        break;
    }
  }
  return Ok();
}

Status ArchetypeEntityStore::sampleFakerFields(const model::Config& cfg, ArchetypeView v) {
  const model::StateMachine& m = v.GetMachine();
  for (size_t i = 0; i < m.Fields.size(); ++i) {
    const model::Field& field = m.Fields[i];
    const FieldIdx f(static_cast<int64_t>(i));
    if (field.Func == "asset") {
      auto it = cfg.Assets.find(field.Album);
      if (it == cfg.Assets.end() || it->second == nullptr) {
        return Fail(Errorf("asset field %q: unknown asset album %q", field.Name, field.Album));
      }
      const model::AssetSpec& album = *it->second;
      if (album.Count <= 0) {
        return Fail(
            Errorf("asset field %q: asset album %q has no assets", field.Name, field.Album));
      }
      const int64_t n = random::IntN(album.Count);
      v.SetDimension(f, v.InternDimension(model::AssetPath(album, n + 1)));
    } else if (field.Func == "faker") {
      Result<std::string> text = faker_->Render(field.Template);
      if (!text) {
        return Fail(Errorf("faker field %q: rendering template %q: %w", field.Name, field.Template,
                           text.error()));
      }
      switch (m.FieldMapping[i].ValueType) {
        case ValueTypeEnum::kFloat: {
          Result<double> x = ParseFloat(TrimSpace(*text), 64);
          if (!x) {
            return Fail(
                Errorf("faker measure %q: parsing rendered value %q from template %q as a "
                       "number: %w",
                       field.Name, *text, field.Template, x.error()));
          }
          v.SetFloat(f, *x);
          break;
        }
        case ValueTypeEnum::kDimension:
          v.SetDimension(f, v.InternDimension(*text));
          break;
        default:
          break;  // validation refuses "faker" on integer fields
      }
    }
  }
  return Ok();
}

}  // namespace fen::store

// Field sampling at creation: taxonomy fields with "random" (in dependency order), catalog
// rows and attributes, asset files and fake-data templates, written into the new row's live
// columns. The first failure stops sampling; CreateEntity then takes the row back.
#include "core/engine/store/sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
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
  // Keeping 53 bits makes the conversion to double exact, and the largest result is 1 - 2^-53, so
  // a draw can be 0 but never reaches 1.
  return static_cast<double>(random::Uint64() & ((uint64_t{1} << 53) - 1)) * 0x1.0p-53;
}

// An integer beyond 2^53 in magnitude may round here. A scalar that holds neither number kind
// gives 0.0 rather than an error.
double ScalarToFloat(const model::Scalar& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&v)) return *d;
  return 0.0;
}

// A float is cut toward zero before the conversion: 2.9 gives 2 and -2.9 gives -2. A scalar that
// holds no number gives 0.
int64_t ScalarToInt(const model::Scalar& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) return model::SaturatingInt64(std::trunc(*d));
  return 0;
}

// The working state of one creation: small lists searched by name (a type has few taxonomy
// and catalog fields, so a scan beats a map and allocates only when there are any).
template <class V>
struct Small {
  // The keys are views, so the strings they name must outlive the list. Callers here pass names
  // held by the config or the state machine.
  std::vector<std::pair<std::string_view, V>> items;
  // The pointer leads into items, so a later set that appends can invalidate it. Read the value
  // before adding another key.
  V* find(std::string_view k) {
    for (auto& [key, v] : items) {
      if (key == k) return &v;
    }
    return nullptr;
  }
  // A repeated key keeps its first place in the list but takes the newest value, so the last
  // writer of a name wins.
  void set(std::string_view k, V v) {
    if (V* old = find(k)) {
      *old = std::move(v);
    } else {
      items.emplace_back(k, std::move(v));
    }
  }
};

}  // namespace

// The result is a view of a key inside dist and is valid only as long as dist is.
std::string_view sampleCategoricalDistribution(const model::CategoricalDistribution& dist) {
  if (dist.empty()) return {};
  const double u = UnitDraw();
  double sum = 0;
  std::string_view last;
  for (const auto& [value, p] : dist) {
    sum += p;
    last = value;
    // The test is strict: with a at 0.25 and b at 0.75, a draw of 0.1 gives a, while a draw of
    // exactly 0.25 passes over a and gives b.
    if (u < sum) return value;
  }
  // Reached when the probabilities add up to less than 1, by rounding or by declaration, and u
  // falls in the gap. With sums ending at 0.9, a draw of 0.95 gives the last key.
  return last;
}

Result<std::string_view> sampleWeights(std::string_view taxonomy,
                                       const model::NameMap<int64_t>& weights) {
  if (weights.empty()) return std::string_view();
  // The sum is taken in 128 bits so that adding 64-bit weights can't wrap before the range checks
  // below look at it.
  __extension__ __int128 total = 0;
  for (const auto& [key, w] : weights) total += w;
  if (total < 0) {
    return Fail(Errorf("taxonomy %q: weights sum to %d; a weighted draw needs a positive sum",
                       taxonomy, static_cast<int64_t>(total)));
  }
  if (total > std::numeric_limits<int64_t>::max()) {
    return Fail(Errorf("taxonomy %q: weights sum beyond the largest 64-bit integer", taxonomy));
  }
  // A total of 0 must be settled before the weighted draw, since a bounded draw from [0, 0) has no
  // value to give. Here each key has the same chance.
  if (total == 0) {
    int64_t k = random::IntN(static_cast<int64_t>(weights.size()));
    for (const auto& [key, w] : weights) {
      // The count is compared before it is lowered, so k = 0 returns the first key and k = size -
      // 1 the last.
      if (k-- == 0) return std::string_view(key);
    }
  }
  const int64_t r = random::IntN(static_cast<int64_t>(total));
  __extension__ __int128 running = 0;
  std::string_view last;
  for (const auto& [key, w] : weights) {
    running += w;
    last = key;
    // With weights a 2, b 0 and c 3 the total is 5: r of 0 or 1 gives a, and 2 to 4 give c. At b
    // the running sum is still 2, which r has already reached, so b is never picked.
    if (r < running) return std::string_view(key);
  }
  return last;  // not reached: the running sum ends at the total, which is above r
}

// The strategies are tried in a fixed order and the first one that isn't empty decides, even if it
// then fails: a missing parent entry doesn't fall through to the next strategy. DrawTaxonomy must
// keep the same order, or planned and unplanned rows would differ.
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
    // For a dependent taxonomy the weights are no chances: the parent value passes through as the
    // result. A float field then stores the weight found under it.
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

// Does by name, on every call, what samplePlanned does through a prepared plan. Each step feeds
// the next: values already in the row become parents, parents steer the taxonomy draws, and drawn
// catalog rows supply the attributes.
Status ArchetypeEntityStore::SampleTaxonomies(const model::Config& cfg, ArchetypeView v) {
  const model::StateMachine& m = v.GetMachine();
  const size_t nf = m.Fields.size();

  // 1. The taxonomy fields, by the taxonomy they are named after.
  Small<FieldIdx> taxFields;
  for (size_t i = 0; i < nf; ++i) {
    if (cfg.Taxonomy.find(m.Fields[i].Name) != cfg.Taxonomy.end()) {
      // When two fields share a taxonomy's name, the later index replaces the earlier one, so one
      // field stands for the taxonomy from here on.
      taxFields.set(m.Fields[i].Name, FieldIdx(static_cast<int64_t>(i)));
    }
  }

  // 2. What the row already holds serves as a parent value: inherited and initial values too.
  Small<std::string> known;
  for (const auto& [name, f] : taxFields.items) {
    // An integer column holds an index into the taxonomy's values and can be turned back into a
    // value text. Fields of other types become known only once they are drawn in step 3.
    if (m.FieldMapping[static_cast<size_t>(f.value())].ValueType != ValueTypeEnum::kInt) continue;
    const model::TaxonomyDefinition& def = cfg.Taxonomy.find(name)->second;
    const int64_t idx = v.GetInt(f);
    // An index outside the list leaves the taxonomy unknown, so its children see an empty parent
    // instead of reading past the values.
    if (idx >= 0 && idx < static_cast<int64_t>(def.Values.size())) {
      known.set(name, def.Values[static_cast<size_t>(idx)]);
    }
  }

  // 3. The "random" taxonomy fields, parents before children.
  if (!taxFields.items.empty()) {
    // The walk relies on TaxonomyOrder naming a parent before its children, because a child reads
    // its parent from known at the moment it is drawn.
    for (const std::string& t : cfg.TaxonomyOrder) {
      const FieldIdx* f = taxFields.find(t);
      if (f == nullptr) continue;
      const model::Field& field = m.Fields[static_cast<size_t>(f->value())];
      // A field with another function keeps what the row holds. It can still act as a parent
      // through the value recorded in step 2.
      if (field.Func != "random") continue;
      auto dit = cfg.Taxonomy.find(t);
      if (dit == cfg.Taxonomy.end()) continue;
      const model::TaxonomyDefinition& def = dit->second;
      std::string parent;
      // If the parent isn't known, the text stays empty, and a strategy keyed by parent fails
      // unless it has an entry for the empty text.
      if (!def.Dependency.empty()) {
        if (const std::string* p = known.find(def.Dependency)) parent = *p;
      }
      Result<std::string> value = SampleTaxonomy(def, parent);
      if (!value) return Fail(Errorf("sampling taxonomy %q: %w", t, value.error()));
      switch (m.FieldMapping[static_cast<size_t>(f->value())].ValueType) {
        case ValueTypeEnum::kInt: {
          // The column stores the value's index, not its text, so a drawn or looked-up text that
          // has no index can't be stored and stops the creation.
          auto vi = def.ValueIndex.find(*value);
          if (vi == def.ValueIndex.end()) {
            return Fail(Errorf("taxonomy %q: sampled value %q not in value registry", t, *value));
          }
          v.SetInt(*f, vi->second.value());
          break;
        }
        case ValueTypeEnum::kFloat: {
          // A float field stores a number tied to the draw: the lookup under the parent or,
          // without lookups, the weight of the drawn value. If b is drawn and its weight is 3, the
          // field gets 3.0. With neither, it gets 0.0.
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
      // Recorded for dimension fields too, although their column isn't written, so that children
      // can depend on them. This comes after the switch because the move empties the value that
      // the switch reads.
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
    // An empty catalog has no row for a bounded draw, so its field is left alone and nothing is
    // recorded for the attributes.
    if (c == cfg.Catalogs.end() || c->second == nullptr || c->second->Entries.empty()) continue;
    const int64_t r = random::IntN(static_cast<int64_t>(c->second->Entries.size()));
    v.SetInt(FieldIdx(static_cast<int64_t>(i)), r);
    drawn.set(field.CatalogName, r);
  }

  // 5. Attributes of the drawn rows.
  if (drawn.items.empty()) return Ok();
  // A second pass over the fields, so an attribute field may stand before the field that draws its
  // row. When several fields draw from one catalog, the attributes follow the last of them.
  for (size_t i = 0; i < nf; ++i) {
    const model::Field& field = m.Fields[i];
    if (field.CatalogName.empty() || field.Func != "from_catalog") continue;
    const int64_t* r = drawn.find(field.CatalogName);
    if (r == nullptr) continue;
    // This lookup can't miss: drawn holds only catalogs that step 4 found with at least one entry.
    const model::Catalog& cat = *cfg.Catalogs.find(field.CatalogName)->second;
    auto ai = cat.AttrIndex.find(field.CatalogAttr);
    if (ai == cat.AttrIndex.end()) continue;
    const model::CatalogEntry& entry = cat.Entries[static_cast<size_t>(*r)];
    // An entry may hold fewer attributes than the catalog's index names. Such a field keeps its
    // present value.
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

// Visits the fields in order, so the bounded draws and template renderings happen in field order.
// samplePlanned ends with the same work.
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
      // Checked before the draw, because a bounded draw needs at least one possible result.
      if (album.Count <= 0) {
        return Fail(
            Errorf("asset field %q: asset album %q has no assets", field.Name, field.Album));
      }
      const int64_t n = random::IntN(album.Count);
      // The draw starts at 0 and asset numbers at 1: for an album of 3, n is 0 to 2 and the path
      // is made for asset 1 to 3.
      v.SetDimension(f, v.InternDimension(model::AssetPath(album, n + 1)));
    } else if (field.Func == "faker") {
      Result<std::string> text = faker_->Render(field.Template);
      if (!text) {
        return Fail(Errorf("faker field %q: rendering template %q: %w", field.Name, field.Template,
                           text.error()));
      }
      switch (m.FieldMapping[i].ValueType) {
        case ValueTypeEnum::kFloat: {
          // Blanks around the rendered text are dropped for numbers only, so " 12.5 " parses as
          // 12.5. A dimension field stores the text as rendered.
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


// ---------------------------------------------------------------------------------------------
// Creation plans.

namespace {

// A categorical distribution as running sums in key order: the sums are added in the order
// sampleCategoricalDistribution adds them, so a unit draw picks the same key.
struct CumDist {
  // Parallel to sums: keys[i] is picked when a draw falls below sums[i] but not below an earlier
  // sum. The keys are views into the distribution, which must outlive this struct.
  std::vector<std::string_view> keys;
  std::vector<double> sums;
};

CumDist MakeCum(const model::CategoricalDistribution& d) {
  CumDist c;
  double sum = 0;
  for (const auto& [value, p] : d) {
    sum += p;
    c.keys.push_back(value);
    c.sums.push_back(sum);
  }
  return c;
}

std::string_view Draw(const CumDist& c) {
  // Returns before the unit draw, as sampleCategoricalDistribution does, so an empty distribution
  // uses up nothing from the random source.
  if (c.keys.empty()) return {};
  const double u = UnitDraw();
  for (size_t i = 0; i < c.sums.size(); ++i) {
    if (u < c.sums[i]) return c.keys[i];
  }
  return c.keys.back();
}

}  // namespace

// Names resolved once per entity type, so that creating a row needs far fewer lookups by name. The
// plan points into the config and the state machine, so both must outlive it and keep their
// contents in place. It also carries the scratch of the creation under way, so two creations can't
// use one plan at the same time.
struct CreationPlan {
  // One field named after a taxonomy.
  struct TaxField {
    FieldIdx field;
    ValueTypeEnum type = ValueTypeEnum::kInt;
    const model::TaxonomyDefinition* def = nullptr;
    int parent = -1;  // the TaxField of def's parent taxonomy, -1 when the type has none
    CumDist dist;     // def's distribution
    // Parent value -> its conditional distribution, by parent value.
    std::vector<std::pair<std::string_view, CumDist>> cond;
    // Parent value -> the lookup's text, by parent value.
    std::vector<std::pair<std::string_view, std::string>> lookups;
  };
  // A "random" catalog field: a row drawn into slot.
  struct CatalogDraw {
    FieldIdx field;
    // The entry count as it was when the plan was made. It is above 0, since MakePlan leaves out
    // empty catalogs.
    int64_t rows = 0;
    int slot = 0;
  };
  // A "from_catalog" field: an attribute of the row drawn into slot.
  struct CatalogAttr {
    FieldIdx field;
    ValueTypeEnum type = ValueTypeEnum::kInt;
    const model::Catalog* catalog = nullptr;
    // Taken from the catalog's index without a range check. Each use compares it with the
    // attribute count of the drawn entry.
    int64_t attr = -1;
    int slot = 0;
  };
  // An "asset" or "faker" field, in field order.
  struct TextField {
    FieldIdx field;
    ValueTypeEnum type = ValueTypeEnum::kInt;
    const model::Field* def = nullptr;
    const model::AssetSpec* album = nullptr;  // asset fields; null when the album is unknown
  };

  // Compared by address in samplePlanned to tell whether the plan still fits.
  const model::Config* cfg = nullptr;  // the scenario the plan was made from
  std::vector<TaxField> tax;
  std::vector<int> draws;  // the "random" TaxFields, parents first
  bool catalogs = false;   // the scenario declares catalogs
  std::vector<CatalogDraw> catalogDraws;
  std::vector<CatalogAttr> catalogAttrs;
  std::vector<TextField> texts;
  // Scratch of one creation: per TaxField the value known so far, per catalog slot the row.
  std::vector<std::string_view> known;
  // Tells whether known[i] belongs to the present row. The views in known aren't cleared between
  // creations, so read them only where this flag is set.
  std::vector<char> isKnown;
  // One entry per catalog that some field draws from, -1 until its row is drawn.
  std::vector<int64_t> drawn;
};

namespace {

template <class V>
const V* FindSorted(const std::vector<std::pair<std::string_view, V>>& list, std::string_view k) {
  // The search needs the list in ascending key order. MakePlan fills its lists in the iteration
  // order of the config's maps and doesn't sort them, so it depends on that order.
  auto it = std::lower_bound(list.begin(), list.end(), k,
                             [](const auto& e, std::string_view x) { return e.first < x; });
  // lower_bound stops at the first key not less than k, which may be a greater one, so equality
  // has to be tested.
  return it != list.end() && it->first == k ? &it->second : nullptr;
}

// Bad settings, such as an unknown album, don't fail here. They are kept in the plan and reported
// when a row is created, with the texts the unplanned path uses.
std::shared_ptr<CreationPlan> MakePlan(const model::Config& cfg, const model::StateMachine& m) {
  auto plan = std::make_shared<CreationPlan>();
  plan->cfg = &cfg;
  // Fields beyond the shorter of the two lists have no column type and are left out of the
  // taxonomy and catalog parts.
  const size_t nf = std::min(m.Fields.size(), m.FieldMapping.size());
  for (size_t i = 0; i < m.Fields.size(); ++i) {
    auto t = cfg.Taxonomy.find(m.Fields[i].Name);
    if (t == cfg.Taxonomy.end() || i >= nf) continue;
    CreationPlan::TaxField tf;
    tf.field = FieldIdx(static_cast<int64_t>(i));
    tf.type = m.FieldMapping[i].ValueType;
    tf.def = &t->second;
    tf.dist = MakeCum(t->second.Distribution);
    for (const auto& [parent, d] : t->second.ConditionalDistributions) {
      tf.cond.emplace_back(parent, MakeCum(d));
    }
    for (const auto& [parent, v] : t->second.Lookups) {
      tf.lookups.emplace_back(parent, model::ToString(v));
    }
    plan->tax.push_back(std::move(tf));
  }
  // Parents are linked in a pass of their own because a parent's field may come after its child in
  // field order, and its position in tax is known only once the list is complete.
  for (auto& tf : plan->tax) {
    if (tf.def->Dependency.empty()) continue;
    for (size_t j = 0; j < plan->tax.size(); ++j) {
      if (plan->tax[j].def->Name == tf.def->Dependency) tf.parent = static_cast<int>(j);
    }
  }
  // Going through TaxonomyOrder outside and the fields inside puts draws in dependency order,
  // whatever order the type declares its fields in.
  for (const std::string& t : cfg.TaxonomyOrder) {
    for (size_t j = 0; j < plan->tax.size(); ++j) {
      const CreationPlan::TaxField& tf = plan->tax[j];
      if (tf.def->Name == t && m.Fields[tf.field.pos()].Func == "random") {
        plan->draws.push_back(static_cast<int>(j));
      }
    }
  }
  plan->catalogs = !cfg.Catalogs.empty();
  std::vector<std::string_view> slots;  // catalog names, by slot
  // Gives each catalog name a small number, in order of first use, so that rows can be passed from
  // draws to attributes through an array.
  auto slotOf = [&](std::string_view name) {
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k] == name) return static_cast<int>(k);
    }
    slots.push_back(name);
    return static_cast<int>(slots.size() - 1);
  };
  for (size_t i = 0; i < nf; ++i) {
    const model::Field& field = m.Fields[i];
    if (field.CatalogName.empty() || field.Func != "random") continue;
    auto c = cfg.Catalogs.find(field.CatalogName);
    if (c == cfg.Catalogs.end() || c->second == nullptr || c->second->Entries.empty()) continue;
    plan->catalogDraws.push_back({FieldIdx(static_cast<int64_t>(i)),
                                  static_cast<int64_t>(c->second->Entries.size()),
                                  slotOf(field.CatalogName)});
  }
  // Slots below this count have a draw behind them. If two catalogs are drawn they hold slots 0
  // and 1, and an attribute of a third catalog gets slot 2 and is skipped below.
  const size_t drawnSlots = slots.size();
  for (size_t i = 0; i < nf; ++i) {
    const model::Field& field = m.Fields[i];
    if (field.CatalogName.empty() || field.Func != "from_catalog") continue;
    const int slot = slotOf(field.CatalogName);
    if (static_cast<size_t>(slot) >= drawnSlots) continue;  // no field draws its row
    const model::Catalog& cat = *cfg.Catalogs.find(field.CatalogName)->second;
    auto ai = cat.AttrIndex.find(field.CatalogAttr);
    if (ai == cat.AttrIndex.end()) continue;
    plan->catalogAttrs.push_back({FieldIdx(static_cast<int64_t>(i)), m.FieldMapping[i].ValueType,
                                  &cat, ai->second, slot});
  }
  for (size_t i = 0; i < m.Fields.size(); ++i) {
    const model::Field& field = m.Fields[i];
    if (field.Func != "asset" && field.Func != "faker") continue;
    CreationPlan::TextField tf;
    tf.field = FieldIdx(static_cast<int64_t>(i));
    // A field without a mapping is treated as an integer, so rendered text for it is written
    // nowhere.
    tf.type = i < nf ? m.FieldMapping[i].ValueType : ValueTypeEnum::kInt;
    tf.def = &field;
    if (field.Func == "asset") {
      auto it = cfg.Assets.find(field.Album);
      // A plain pointer: the config keeps ownership of the album.
      if (it != cfg.Assets.end()) tf.album = it->second.get();
    }
    plan->texts.push_back(tf);
  }
  plan->known.assign(plan->tax.size(), std::string_view());
  plan->isKnown.assign(plan->tax.size(), 0);
  plan->drawn.assign(drawnSlots, -1);
  return plan;
}

// SampleTaxonomy through a plan's arrays: the same strategy, draws and failures.
Result<std::string_view> DrawTaxonomy(const CreationPlan::TaxField& tf, std::string_view parent) {
  // The result is a view into the plan, the taxonomy definition or, for dependent weights,
  // whatever parent points to. Nothing is copied, so it is valid only while those stay unchanged.
  const model::TaxonomyDefinition& def = *tf.def;
  if (!def.Distribution.empty()) return Draw(tf.dist);
  if (!def.ConditionalDistributions.empty()) {
    const CumDist* d = FindSorted(tf.cond, parent);
    if (d == nullptr) {
      return Fail(
          Errorf("taxonomy %q: no conditional distribution for parent value %q", def.Name, parent));
    }
    return Draw(*d);
  }
  if (!def.Lookups.empty()) {
    const std::string* text = FindSorted(tf.lookups, parent);
    if (text == nullptr) {
      return Fail(Errorf("taxonomy %q: no lookup for parent value %q", def.Name, parent));
    }
    return std::string_view(*text);
  }
  if (!def.Weights.empty()) {
    if (def.Dependency.empty()) return sampleWeights(def.Name, def.Weights);
    if (def.Weights.find(parent) == def.Weights.end()) {
      return Fail(Errorf("taxonomy %q: no weight for parent value %q", def.Name, parent));
    }
    return parent;
  }
  if (!def.Options.empty()) {
    return std::string_view(
        def.Options[static_cast<size_t>(random::IntN(static_cast<int64_t>(def.Options.size())))]);
  }
  return Fail(Errorf("taxonomy %q: no sampling strategy defined", def.Name));
}

}  // namespace

ArchetypeEntityStore::~ArchetypeEntityStore() = default;

void ArchetypeEntityStore::buildPlans(const model::Config& cfg) {
  // Makes the plans ahead of the first row. plans_ and machines_ share the type index, so
  // machines_ must have an entry for each plan.
  for (size_t t = 0; t < plans_.size(); ++t) plans_[t] = MakePlan(cfg, *machines_[t]);
}

Status ArchetypeEntityStore::samplePlanned(const model::Config& cfg, ArchetypeView v) {
  const model::EntityTypeIdx t = v.arch()->Index();
  std::shared_ptr<CreationPlan>& slot = plans_[t.pos()];
  // A plan is made on first use or when another config object is passed. A config changed in place
  // keeps its address and so its old plan, until buildPlans is called.
  if (slot == nullptr || slot->cfg != &cfg) slot = MakePlan(cfg, v.GetMachine());
  CreationPlan& plan = *slot;

  // 1-2. What the row already holds serves as a parent value: inherited and initial values.
  for (size_t i = 0; i < plan.tax.size(); ++i) {
    const CreationPlan::TaxField& tf = plan.tax[i];
    // Cleared first, because the scratch still holds the previous row's state and an old value
    // must not act as a parent for this row.
    plan.isKnown[i] = 0;
    if (tf.type != ValueTypeEnum::kInt) continue;
    const int64_t idx = v.GetInt(tf.field);
    if (idx >= 0 && idx < static_cast<int64_t>(tf.def->Values.size())) {
      plan.known[i] = tf.def->Values[static_cast<size_t>(idx)];
      plan.isKnown[i] = 1;
    }
  }
  // 3. The "random" taxonomy fields, parents before children.
  for (int i : plan.draws) {
    const CreationPlan::TaxField& tf = plan.tax[static_cast<size_t>(i)];
    const model::TaxonomyDefinition& def = *tf.def;
    std::string_view parent;
    // The flag, not the view, decides: an unknown parent is passed on as empty text, as in
    // SampleTaxonomies.
    if (tf.parent >= 0 && plan.isKnown[static_cast<size_t>(tf.parent)]) {
      parent = plan.known[static_cast<size_t>(tf.parent)];
    }
    Result<std::string_view> value = DrawTaxonomy(tf, parent);
    if (!value) return Fail(Errorf("sampling taxonomy %q: %w", def.Name, value.error()));
    switch (tf.type) {
      case ValueTypeEnum::kInt: {
        auto vi = def.ValueIndex.find(*value);
        if (vi == def.ValueIndex.end()) {
          return Fail(
              Errorf("taxonomy %q: sampled value %q not in value registry", def.Name, *value));
        }
        v.SetInt(tf.field, vi->second.value());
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
        v.SetFloat(tf.field, x);
        break;
      }
      case ValueTypeEnum::kDimension:
        break;  // a dimension field is not written
    }
    // Keeps a view, not a copy, for the children drawn later in this loop. What it points to, in
    // the plan or the config, isn't changed while the row is being filled.
    plan.known[static_cast<size_t>(i)] = *value;
    plan.isKnown[static_cast<size_t>(i)] = 1;
  }

  if (plan.catalogs) {
    // 4. Catalog rows; a later field of the same catalog replaces the recorded row.
    for (int64_t& r : plan.drawn) r = -1;
    for (const CreationPlan::CatalogDraw& d : plan.catalogDraws) {
      const int64_t r = random::IntN(d.rows);
      v.SetInt(d.field, r);
      // Fields of one catalog share a slot, so the last draw stays for the attributes, while each
      // field keeps its own row number in its column.
      plan.drawn[static_cast<size_t>(d.slot)] = r;
    }
    // 5. Attributes of the drawn rows.
    for (const CreationPlan::CatalogAttr& a : plan.catalogAttrs) {
      const int64_t r = plan.drawn[static_cast<size_t>(a.slot)];
      if (r < 0) continue;
      const model::CatalogEntry& entry = a.catalog->Entries[static_cast<size_t>(r)];
      if (a.attr < 0 || a.attr >= static_cast<int64_t>(entry.Attrs.size())) continue;
      const model::Scalar& x = entry.Attrs[static_cast<size_t>(a.attr)];
      switch (a.type) {
        case ValueTypeEnum::kInt:
          v.SetInt(a.field, ScalarToInt(x));
          break;
        case ValueTypeEnum::kFloat:
          v.SetFloat(a.field, ScalarToFloat(x));
          break;
        case ValueTypeEnum::kDimension:
          // A text attribute is interned straight from the catalog entry, which avoids making a
          // temporary string. Other kinds are turned into text first.
          if (const auto* text = std::get_if<std::string>(&x)) {
            v.SetDimension(a.field, v.InternDimension(*text));
          } else {
            v.SetDimension(a.field, v.InternDimension(model::ToString(x)));
          }
          break;
      }
    }
  }

  // Asset and fake-data fields, in field order.
  for (const CreationPlan::TextField& tf : plan.texts) {
    const model::Field& field = *tf.def;
    if (field.Func == "asset") {
      // The null album recorded by MakePlan is reported here, so the error appears only when a row
      // of this type is created.
      if (tf.album == nullptr) {
        return Fail(Errorf("asset field %q: unknown asset album %q", field.Name, field.Album));
      }
      if (tf.album->Count <= 0) {
        return Fail(
            Errorf("asset field %q: asset album %q has no assets", field.Name, field.Album));
      }
      const int64_t n = random::IntN(tf.album->Count);
      v.SetDimension(tf.field, v.InternDimension(model::AssetPath(*tf.album, n + 1)));
      continue;
    }
    // MakePlan admits only asset and faker fields to texts, so what gets past the asset branch has
    // a template to render.
    Result<std::string> text = faker_->Render(field.Template);
    if (!text) {
      return Fail(Errorf("faker field %q: rendering template %q: %w", field.Name, field.Template,
                         text.error()));
    }
    switch (tf.type) {
      case ValueTypeEnum::kFloat: {
        Result<double> x = ParseFloat(TrimSpace(*text), 64);
        if (!x) {
          return Fail(
              Errorf("faker measure %q: parsing rendered value %q from template %q as a "
                     "number: %w",
                     field.Name, *text, field.Template, x.error()));
        }
        v.SetFloat(tf.field, *x);
        break;
      }
      case ValueTypeEnum::kDimension:
        v.SetDimension(tf.field, v.InternDimension(*text));
        break;
      default:
        break;  // validation refuses "faker" on integer fields
    }
  }
  return Ok();
}

}  // namespace fen::store

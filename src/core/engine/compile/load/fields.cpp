/*
 * Builds the field list of an entity type from its authored records and gives the fields their
 * storage slots. convertFields makes the system fields and the authored ones; expandFamilies and
 * expandHistories append generated fields to the machine's list, and buildFieldMapping then
 * numbers the finished list by value type. A field index is a position in that list, so fields are
 * appended and not inserted, and the mapping must come after the last append.
 * resolveTimestampTriggers runs last, since it needs the name index from the mapping as well as
 * the machine's states. A fault ends the step at once and is returned with the names needed to
 * find it.
 */
#include "core/engine/compile/load/fields.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "core/engine/compile/load/payloads.h"
#include "core/engine/model/distribution.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

using authoring::Value;
using model::Field;
using model::ValueTypeEnum;

// ---------------------------------------------------------------------------------------------
// Initial values.

// A float init that no column can hold.
bool nonFinite(const Value& v) { return v.IsFloat() && !std::isfinite(v.AsFloat()); }

// The integer an init gives: an integer as is (one above the int64 range saturates), a
// float truncated toward zero (saturating), anything else 0. Callers refuse non-finite
// floats first.
int64_t initInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kUint:
      return model::SaturatingInt64(static_cast<double>(v.AsUint()));
    // Truncation goes toward zero on both sides: 2.7 gives 2 and -2.7 gives -2.
    case Value::Kind::kFloat:
      return model::SaturatingInt64(std::trunc(v.AsFloat()));
    // A null init ends here, so a counter or family without one starts at 0.
    default:
      return 0;
  }
}

// The float an init gives: a number as a float, anything else 0.
double initFloat(const Value& v) { return v.IsNumber() ? v.Number() : 0; }

// Whether a catalog entry holds a text attribute (the empty text counts).
bool hasTextAttr(const model::CatalogEntry& e) {
  for (const model::Scalar& v : e.Attrs) {
    if (std::holds_alternative<std::string>(v)) return true;
  }
  return false;
}

// Finds the source catalog first, then splits on the func. A random field draws whole entries and
// needs a label on them; a from_catalog field binds one attribute and takes its value type from
// it.
Result<Field> catalogField(const authoring::RawCatalogField& raw, const CatalogMap& catalogs) {
  Field f;
  f.Name = raw.Name;
  f.Category = "catalog";
  // An empty func is refused here, whereas convertFields lets a taxonomy field without one default
  // to random.
  if (raw.Func != "random" && raw.Func != "from_catalog") {
    return Fail(Sprintf(R"(catalog field %q: unknown func %q (must be "random" or "from_catalog"))",
                        raw.Name, raw.Func));
  }
  auto it = catalogs.find(raw.Source);
  // A catalog stored as null counts as not found, which keeps the dereference below valid.
  if (it == catalogs.end() || it->second == nullptr) {
    return Fail(Sprintf("catalog field %q: source catalog %q not found", raw.Name, raw.Source));
  }
  const model::Catalog& catalog = *it->second;
  f.SetFunc(raw.Func);
  f.CatalogName = raw.Source;
  if (raw.Func == "random") {
    // The scan stops at the first entry without a text attribute and reports its position, counted
    // from 0.
    for (size_t i = 0; i < catalog.Entries.size(); ++i) {
      if (hasTextAttr(catalog.Entries[i])) continue;
      return Fail(Sprintf(
          "catalog field %q: source catalog %q entry %d has no string attribute to use as a "
          "display label; a func:random catalog needs a per-entry label (e.g. an sku or name) "
          "so its value round-trips through export and import",
          raw.Name, raw.Source, i));
    }
    // CatalogAttr and ValueType keep their defaults for a random field, because it is tied to an
    // entry and not to one attribute.
    return f;
  }
  auto attr = catalog.AttrIndex.find(raw.Field);
  if (attr == catalog.AttrIndex.end()) {
    return Fail(Sprintf("catalog field %q: attribute %q not found in catalog %q", raw.Name,
                        raw.Field, raw.Source));
  }
  f.CatalogAttr = raw.Field;
  f.ValueType = catalogAttrValueType(catalog, attr->second, raw.Name, raw.Source, raw.Field);
  return f;
}

// Must run before the init is turned into a typed value, since initInt and initFloat rely on it.
// An init that is not a float, null included, passes.
Status refuseNonFinite(const authoring::RawField& raw) {
  if (!nonFinite(raw.Init)) return Ok();
  return Fail(
      Sprintf("field %q: init must be a finite number, got %v", raw.Name, raw.Init.AsFloat()));
}

// The fields of a counter, dimension or measure list share their authored parts.
Field authoredField(const authoring::RawField& raw, ValueTypeEnum type, std::string category) {
  // The authored init is kept beside the typed one. Setting InitInt, InitDim or InitFloat is left
  // to the caller, which knows the category.
  Field f;
  f.Name = raw.Name;
  f.ValueType = type;
  f.SetFunc(raw.Func);
  f.Template = raw.Template;
  f.History = raw.History;
  f.Category = std::move(category);
  f.InitAuthored = scalarFromAuthored(raw.Init);
  return f;
}

Field systemField(std::string name) {
  Field f;
  f.Name = std::move(name);
  f.IsSystem = true;
  f.Category = "system";
  return f;
}

}  // namespace

// A taxonomy field has no separate source: its own name is the reference, which is why the error
// prints the same name twice.
Status resolveTaxonomyReferences(const std::vector<authoring::RawTaxonomyField>& fields,
                                 const TaxonomyMap& taxonomies) {
  for (const authoring::RawTaxonomyField& f : fields) {
    if (taxonomies.contains(f.Name)) continue;
    return Fail(Sprintf("taxonomy field %q references undefined taxonomy %q", f.Name, f.Name));
  }
  return Ok();
}

// The result lists system, taxonomy, catalog, counter, dimension, measure and timestamp fields in
// that order, each group as authored. The registry dims is borrowed and written to while
// dimensions are converted; if a later field fails, the partial list is dropped but the texts
// already interned remain.
Result<std::vector<Field>> convertFields(const TaxonomyMap& taxonomies, const CatalogMap& catalogs,
                                         model::DimensionRegistry* dims,
                                         const authoring::RawFields& raw) {
  if (Status s = resolveTaxonomyReferences(raw.Taxonomy, taxonomies); !s) return Fail(s.error());

  std::vector<Field> out;
  out.reserve(3 + raw.Taxonomy.size() + raw.Catalog.size() + raw.Counters.size() +
              raw.Dimensions.size() + raw.Measures.size() + raw.Timestamp.size());
  // These take positions 0, 1 and 2. An authored field with one of these names is not noticed
  // here; buildFieldMapping refuses it later as a duplicate.
  for (const char* name : {"ID", "TurnNumber", "Age"}) out.push_back(systemField(name));

  for (const authoring::RawTaxonomyField& t : raw.Taxonomy) {
    Field f;
    f.Name = t.Name;
    // A missing func means random, so naming the taxonomy is enough to draw from it.
    f.SetFunc(t.Func.empty() ? "random" : t.Func);
    f.TaxonomyName = t.Name;
    f.InitInt = -1;
    f.History = t.History;
    f.Category = "taxonomy";
    out.push_back(std::move(f));
  }

  for (const authoring::RawCatalogField& c : raw.Catalog) {
    Result<Field> f = catalogField(c, catalogs);
    if (!f) return Fail(f.error());
    out.push_back(std::move(*f));
  }

  for (const authoring::RawField& c : raw.Counters) {
    // The check comes first because NaN or infinity has no integer value; after it, an init of 2.9
    // simply becomes 2.
    if (Status s = refuseNonFinite(c); !s) return Fail(s.error());
    Field f = authoredField(c, ValueTypeEnum::kInt, "counter");
    f.Album = c.Album;
    f.InitInt = initInt(c.Init);
    out.push_back(std::move(f));
  }

  for (const authoring::RawField& d : raw.Dimensions) {
    if (Status s = refuseNonFinite(d); !s) return Fail(s.error());
    Field f = authoredField(d, ValueTypeEnum::kDimension, "dimension");
    f.Album = d.Album;
    // A dimension init is interned as the model's text of its value.
    f.InitDim = dims->Intern(valueText(d.Init));
    out.push_back(std::move(f));
  }

  for (const authoring::RawField& m : raw.Measures) {
    if (Status s = refuseNonFinite(m); !s) return Fail(s.error());
    Field f = authoredField(m, ValueTypeEnum::kFloat, "measure");
    // A measure named like a taxonomy draws from it unless told otherwise.
    if (f.Func.empty() && taxonomies.contains(m.Name)) f.SetFunc("random");
    f.InitFloat = initFloat(m.Init);
    out.push_back(std::move(f));
  }

  // The authored on and state are not stored in the Field. resolveTimestampTriggers reads them
  // again from the raw records once the states can be looked up.
  for (const authoring::RawTimestampField& t : raw.Timestamp) {
    Field f;
    f.Name = t.Name;
    f.InitInt = -1;
    f.IsTimestamp = true;
    f.Category = "timestamp";
    out.push_back(std::move(f));
  }
  return out;
}

// Adds one field per entry of the family's catalog. The members lie next to each other, so member
// i is at base + i, and the FieldFamily record needs just the base and the size.
Status expandFamilies(model::StateMachine* sm,
                      const std::vector<authoring::RawFamilyField>& families,
                      const CatalogMap& catalogs) {
  // Runs across all families of the call, because the limit applies to their sum and not to each
  // one.
  int64_t members = 0;
  for (const authoring::RawFamilyField& fam : families) {
    auto it = catalogs.find(fam.Family);
    if (it == catalogs.end() || it->second == nullptr) {
      return Fail(Sprintf("machine %q: family %q references unknown catalog %q", sm->Name, fam.Name,
                          fam.Family));
    }
    if (nonFinite(fam.Init)) {
      return Fail(Sprintf("machine %q: family %q: init must be a finite number, got %v", sm->Name,
                          fam.Name, fam.Init.AsFloat()));
    }
    const int64_t size = static_cast<int64_t>(it->second->Entries.size());
    // Compares with what is left of the limit; members does not exceed the limit, so the
    // subtraction cannot go negative. If the limit were 10 with 7 used, a catalog of 4 entries
    // would be refused, as 4 > 3.
    if (size > kMaxFamilyFields - members) {
      return Fail(
          Sprintf("machine %q: family %q: catalog %q has %d entries, which would bring the entity "
                  "type's family fields to %d, above the limit of %d",
                  sm->Name, fam.Name, fam.Family, size, members + size, kMaxFamilyFields));
    }
    members += size;

    // Taken before the members are appended, so it is the index of member 0.
    const model::FieldIdx base{static_cast<int64_t>(sm->Fields.size())};
    const int64_t init = initInt(fam.Init);
    sm->Fields.reserve(sm->Fields.size() + static_cast<size_t>(size));
    // A family stock over a catalog of three entries gives stock[0], stock[1] and stock[2]. An
    // empty catalog adds no fields, yet the family is still recorded, with size 0.
    for (int64_t i = 0; i < size; ++i) {
      Field f;
      f.Name = Sprintf("%s[%d]", fam.Name, i);
      f.InitInt = init;
      f.IsFamily = true;
      sm->Fields.push_back(std::move(f));
    }
    // The size is read before the push_back, so it is the position the new family is about to
    // take; swapping the two statements would point one past it.
    sm->FamilyIndex[fam.Name] = static_cast<int64_t>(sm->Families.size());
    sm->Families.push_back(
        model::FieldFamily{fam.Name, fam.Family, base, size, scalarFromAuthored(fam.Init)});
  }
  return Ok();
}

// Gives a field with a history depth a ring of that many extra fields, and the machine one
// HistoryHead field shared by its rings. Run it once per machine: the sources keep their depth, so
// a second run would append the rings again.
Status expandHistories(model::StateMachine* sm) {
  // The bound is fixed before the loop, so the ring fields appended below are not visited
  // themselves.
  const size_t declared = sm->Fields.size();
  for (size_t i = 0; i < declared; ++i) {
    // A copy: appending the ring may move the list.
    const Field src = sm->Fields[i];
    const int64_t depth = src.History;
    // Zero means that no history was asked for. A negative depth goes on to the range error.
    if (depth == 0) continue;
    if (depth < 1 || depth > kMaxHistoryDepth) {
      return Fail(Sprintf("machine %q: field %q: history depth %d out of range [1, %d]", sm->Name,
                          src.Name, depth, kMaxHistoryDepth));
    }
    if (sm->Passive) {
      return Fail(
          Sprintf("machine %q: field %q declares history: %d, but the machine is passive (never "
                  "stepped), so its history would never advance",
                  sm->Name, src.Name, depth));
    }
    // The type decides the storage of the ring, so it is checked before any ring field of this
    // source is appended.
    switch (src.ValueType) {
      case ValueTypeEnum::kInt:
      case ValueTypeEnum::kFloat:
      case ValueTypeEnum::kDimension:
        break;
      default:
        return Fail(
            Sprintf("machine %q: field %q declares history: %d, but its value type %v cannot be "
                    "recorded in a history ring (only int, float, and dimension fields support "
                    "history)",
                    sm->Name, src.Name, depth, static_cast<int>(src.ValueType)));
    }
    const model::FieldIdx base{static_cast<int64_t>(sm->Fields.size())};
    // A field count with depth 3 gets count@h0, count@h1 and count@h2, at base, base + 1 and base
    // + 2.
    for (int64_t k = 0; k < depth; ++k) {
      Field f;
      f.Name = Sprintf("%s@h%d", src.Name, k);
      f.ValueType = src.ValueType;
      // The ring starts with the source's initial value, so a position not yet written holds that
      // and not a stray zero. All three forms are copied, which avoids a switch on the type.
      f.InitInt = src.InitInt;
      f.InitFloat = src.InitFloat;
      f.InitDim = src.InitDim;
      f.IsSystem = true;
      sm->Fields.push_back(std::move(f));
    }
    sm->Histories.push_back(
        model::HistorySpec{model::FieldIdx{static_cast<int64_t>(i)}, base, depth, src.ValueType});
  }
  // Appended after the last ring and at most once per call. A machine without histories gets no
  // such field.
  if (!sm->Histories.empty()) {
    Field head;
    head.Name = "HistoryHead";
    head.IsSystem = true;
    sm->Fields.push_back(std::move(head));
  }
  return Ok();
}

// Gives each field a slot counted from 0 within its own value type. Fields of type int, int,
// float, int get the slots 0, 1, 0, 2, with three ints and one float counted. The index and
// mapping are reset first, so the function can run again after the list has grown.
Status buildFieldMapping(model::StateMachine* sm) {
  sm->FieldMapping.assign(sm->Fields.size(), model::FieldSlot{});
  sm->FieldIndex.clear();
  int64_t counts[3] = {0, 0, 0};
  for (size_t i = 0; i < sm->Fields.size(); ++i) {
    const Field& f = sm->Fields[i];
    // Authored and generated names share this index, so a clash between the two kinds is caught
    // here as well.
    auto [_, inserted] = sm->FieldIndex.emplace(f.Name, model::FieldIdx{static_cast<int64_t>(i)});
    if (!inserted) {
      return Fail(Sprintf("duplicate field name %q in state machine %q", f.Name, sm->Name));
    }
    const int type = static_cast<int>(f.ValueType);
    // The type is used as a subscript into the three counters, so the range must be checked before
    // the next statement.
    if (type < 0 || type > 2) {
      return Fail(Sprintf("BUG: field %q of machine %q has value type %d", f.Name, sm->Name, type));
    }
    sm->FieldMapping[i] = model::FieldSlot{f.ValueType, model::SlotIdx{counts[type]++}};
  }
  // The subscripts follow the enum's numbers: 0 for int, 1 for float, 2 for dimension. Changing
  // the enum's order means changing these lines too.
  sm->IntCount = counts[0];
  sm->FloatCount = counts[1];
  sm->DimensionCount = counts[2];
  // A name that is absent gives kNoField and not an error, as HistoryHead exists just on machines
  // with a history.
  auto indexOf = [&](std::string_view name) -> model::FieldIdx {
    auto it = sm->FieldIndex.find(name);
    return it == sm->FieldIndex.end() ? model::kNoField : it->second;
  };
  sm->IDIdx = indexOf("ID");
  sm->AgeIdx = indexOf("Age");
  sm->TurnIdx = indexOf("TurnNumber");
  sm->HistoryHeadIdx = indexOf("HistoryHead");
  return Ok();
}

// Turns the on and state of a timestamp field into an entry on the machine (create) or on one
// state (enter). FieldIndex, StateIndex and States must be filled before. If a later field fails,
// the entries made for earlier ones stay.
Status resolveTimestampTriggers(model::StateMachine* sm,
                                const std::vector<authoring::RawTimestampField>& timestamps,
                                model::WriteKey key) {
  for (const authoring::RawTimestampField& t : timestamps) {
    auto it = sm->FieldIndex.find(t.Name);
    if (it == sm->FieldIndex.end()) {
      return Fail(Sprintf("timestamp field %q: not found on machine %q", t.Name, sm->Name));
    }
    const model::FieldIdx idx = it->second;
    if (t.On.empty()) {
      return Fail(Sprintf(R"(timestamp field %q: `on` is required ("create" or "enter"))", t.Name));
    }
    if (t.On == "enter") {
      if (t.State.empty()) {
        return Fail(Sprintf("timestamp field %q: `on: enter` requires a `state`", t.Name));
      }
      // A name missing from the index and a state stored as null lead to the same error, so the
      // write below has a real state to work on.
      auto at = sm->StateIndex.find(t.State);
      const std::shared_ptr<const model::State>* stored =
          at == sm->StateIndex.end() ? nullptr : model::At(sm->States, at->second);
      if (stored == nullptr || *stored == nullptr) {
        return Fail(Sprintf("timestamp field %q: `on: enter` state %q not found on machine %q",
                            t.Name, t.State, sm->Name));
      }
      // States are held as pointers to const; Mutable with the caller's key gives write access to
      // this one. Several fields may name one state and are kept in authored order.
      model::Mutable(*stored, key).EnterTimestampFields.push_back(idx);
      continue;
    }
    if (t.On == "create") {
      // A state given with create is refused and not ignored, so an author who meant enter hears
      // about it.
      if (!t.State.empty()) {
        return Fail(Sprintf("timestamp field %q: `state` is not valid with `on: create`", t.Name));
      }
      sm->CreateTimestampFields.push_back(idx);
      continue;
    }
    return Fail(
        Sprintf(R"(timestamp field %q: unknown trigger `on: %s` (want "create" or "enter"))",
                t.Name, t.On));
  }
  return Ok();
}

}  // namespace fen::load

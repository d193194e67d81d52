/*
 * Answers lookups on the model, registers taxonomies and message payload lists, and writes parts
 * of the model as JSON. Looking up a state or state machine by name goes through an index map to a
 * position and then a bounds check, so an unknown name and a bad index both end as a null pointer.
 * Pointers returned by the lookups are borrowed from the model. The JSON writers append to the
 * caller's json::Writer and share the small helpers at the top.
 */
#include "core/engine/model/config.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.h"

namespace fen::model {

namespace {

// The element at idx of a list of shared records, or nullptr for a bad index.
template <class T>
const T* SharedAt(const std::vector<std::shared_ptr<const T>>& list, int64_t idx) {
  // This is where the -1 from IndexOf becomes nullptr. The list keeps its share of ownership, so
  // the pointer is good while the record is held there.
  if (idx < 0 || static_cast<size_t>(idx) >= list.size()) return nullptr;
  return list[static_cast<size_t>(idx)].get();
}

// The index a name map gives for name, or -1 when the name is unknown.
template <class I>
int64_t IndexOf(const NameMap<I>& index, std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? -1 : it->second.value();
}

void WriteStringIfSet(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
}

void WriteDistribution(json::Writer& w, const CategoricalDistribution& d) {
  w.BeginObject();
  for (const auto& [value, p] : d) w.Key(value).Float(p);
  w.EndObject();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookups.

const State* StateMachine::GetState(std::string_view name) const {
  return SharedAt(States, IndexOf(StateIndex, name));
}

const State* StateMachine::StateAt(MachineStateIdx idx) const {
  return SharedAt(States, idx.value());
}

const Field* StateMachine::FieldAt(FieldIdx idx) const { return At(Fields, idx); }

const StateMachine* Config::GetStateMachine(std::string_view name) const {
  return SharedAt(StateMachines, IndexOf(StateMachineIndex, name));
}

const StateMachine* Config::StateMachineAt(EntityTypeIdx idx) const {
  return SharedAt(StateMachines, idx.value());
}

std::string_view Config::MessageNameAt(MessageIdx idx) const {
  const std::string* name = At(MessageNames, idx);
  // The view borrows the stored name; a bad index gives an empty view, just as an empty stored
  // name would.
  return name == nullptr ? std::string_view() : std::string_view(*name);
}

namespace {

template <class T>
const std::vector<T>& listOf(const std::vector<std::vector<T>>& lists, MessageIdx m) {
  // A message with no list gets this shared empty one, so reading never grows the table.
  static const std::vector<T> kNone;
  const std::vector<T>* l = At(lists, m);
  return l == nullptr ? kNone : *l;
}

template <class T>
std::vector<T>& listFor(std::vector<std::vector<T>>& lists, MessageIdx m) {
  // With two lists and position 4 the table grows to five, leaving 2 and 3 empty. Growth may move
  // the inner lists, so a reference from an earlier call must not be kept across a call for a
  // later message.
  if (lists.size() <= m.pos()) lists.resize(m.pos() + 1);
  return lists[m.pos()];
}

}  // namespace

const std::vector<std::string>& Config::PayloadKeysOf(MessageIdx m) const {
  return listOf(MessagePayloadKeys, m);
}
const std::vector<TaxonomyIdx>& Config::PayloadDimsOf(MessageIdx m) const {
  return listOf(MessagePayloadDims, m);
}
std::vector<std::string>& Config::PayloadKeysFor(MessageIdx m) {
  return listFor(MessagePayloadKeys, m);
}
std::vector<TaxonomyIdx>& Config::PayloadDimsFor(MessageIdx m) {
  return listFor(MessagePayloadDims, m);
}

const TaxonomyDefinition* Config::TaxonomyAt(TaxonomyIdx idx) const {
  const TaxonomyDefinition* const* t = At(taxonomy_at_, idx);
  return t == nullptr ? nullptr : *t;
}

TaxonomyDefinition* Config::AddTaxonomy(TaxonomyDefinition t) {
  // A duplicate name is refused before anything changes, which keeps the four tables in step.
  if (Taxonomy.contains(t.Name)) return nullptr;
  // The index is the current count: with three taxonomies present it is 3, and the pushes onto
  // TaxonomyNames and taxonomy_at_ must land at that same position.
  const TaxonomyIdx idx(static_cast<int64_t>(TaxonomyNames.size()));
  t.Idx = idx;
  std::string name = t.Name;
  auto [it, inserted] = Taxonomy.emplace(name, std::move(t));
  TaxonomyNames.push_back(name);
  TaxonomyIdxByName.emplace(std::move(name), idx);
  // Stores the address of the map's own element, so elements must not move or be erased while this
  // table is in use.
  taxonomy_at_.push_back(&it->second);
  return &it->second;
}

// Writing through the result is defined only if the Config object was not itself created const;
// the WriteKey parameter limits calls to code that can supply one.
Config& Mutable(const Config& cfg, WriteKey) { return const_cast<Config&>(cfg); }

const std::string* TaxonomyDefinition::ValueAt(ValueIdx idx) const { return At(Values, idx); }

std::optional<std::string> TaxonomyDefinition::LookupText(std::string_view parent) const {
  // Lookups decides whether the parent is known, so a text found in LookupTexts alone is not
  // returned. When both exist the text wins: a value 12.5 kept with the text 12.50 gives 12.50.
  auto it = Lookups.find(parent);
  if (it == Lookups.end()) return std::nullopt;
  if (auto text = LookupTexts.find(parent); text != LookupTexts.end()) return text->second;
  return ToString(it->second);
}

FieldStrategy FieldStrategyOf(std::string_view word) {
  static constexpr std::pair<std::string_view, FieldStrategy> kWords[] = {
      {"", FieldStrategy::kNone},           {"default", FieldStrategy::kDefault},
      {"random", FieldStrategy::kRandom},   {"faker", FieldStrategy::kFaker},
      {"inherit", FieldStrategy::kInherit}, {"from_catalog", FieldStrategy::kFromCatalog},
      {"asset", FieldStrategy::kAsset},
  };
  for (const auto& [w, k] : kWords) {
    if (w == word) return k;
  }
  // An unlisted word is no error here: Random with a capital gives kOther, while the empty word
  // gives kNone.
  return FieldStrategy::kOther;
}

std::string_view String(RelationKind k) {
  switch (k) {
    case RelationKind::kReference:
      return "reference";
    case RelationKind::kSpawn:
      return "spawn";
    case RelationKind::kMessage:
      return "message";
    case RelationKind::kUpdateReference:
      return "update_reference";
    case RelationKind::kOther:
      break;
  }
  // Reached for kOther and for a number outside the enum.
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// JSON forms.

void WriteJSON(json::Writer& w, const Metadata& m) {
  w.BeginObject();
  WriteStringIfSet(w, "display_name", m.DisplayName);
  WriteStringIfSet(w, "tagline", m.Tagline);
  WriteStringIfSet(w, "description", m.Description);
  WriteStringIfSet(w, "context", m.Context);
  WriteStringIfSet(w, "category", m.Category);
  if (!m.Tags.empty()) {
    w.Key("tags");
    WriteStrings(w, m.Tags);
  }
  WriteStringIfSet(w, "domain", m.Domain);
  WriteStringIfSet(w, "author", m.Author);
  WriteStringIfSet(w, "version", m.Version);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const TimingConfig& t) {
  w.BeginObject();
  w.Key("turn_duration").Int(t.TurnDuration);
  w.Key("start_time").String(timeutil::FormatRFC3339Nano(t.StartTime));
  w.EndObject();
}

void WriteJSON(json::Writer& w, const TaxonomyDefinition& t) {
  w.BeginObject();
  WriteStringIfSet(w, "dependency", t.Dependency);
  WriteStringIfSet(w, "type", t.Type);
  if (!t.Distribution.empty()) {
    w.Key("distribution");
    WriteDistribution(w, t.Distribution);
  }
  if (!t.ConditionalDistributions.empty()) {
    w.Key("nested_distributions").BeginObject();
    for (const auto& [parent, d] : t.ConditionalDistributions) {
      w.Key(parent);
      WriteDistribution(w, d);
    }
    w.EndObject();
  }
  // weights and lookups are written even when empty, as {}, unlike the distributions and options
  // around them.
  w.Key("weights").BeginObject();
  for (const auto& [value, weight] : t.Weights) w.Key(value).Int(weight);
  w.EndObject();
  w.Key("lookups").BeginObject();
  for (const auto& [parent, value] : t.Lookups) {
    w.Key(parent);
    WriteScalarJSON(w, value);
  }
  w.EndObject();
  if (!t.Options.empty()) {
    w.Key("options");
    WriteStrings(w, t.Options);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Catalog& c) {
  w.BeginObject();
  w.Key("name").String(c.Name);
  w.Key("entries").BeginArray();
  for (const CatalogEntry& e : c.Entries) {
    w.BeginObject().Key("attrs").BeginArray();
    for (const Scalar& v : e.Attrs) WriteScalarJSON(w, v);
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.Key("attr_names");
  WriteStrings(w, c.AttrNames);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AssetSpec& a) {
  w.BeginObject();
  // These keys are capitalised, unlike those of the other writers here, and zero or empty fields
  // are written too.
  w.Key("Name").String(a.Name);
  w.Key("Prefix").String(a.Prefix);
  w.Key("Format").String(a.Format);
  w.Key("Width").Int(a.Width);
  w.Key("Height").Int(a.Height);
  w.Key("Duration").Int(a.Duration);
  w.Key("Count").Int(a.Count);
  w.Key("BaseURL").String(a.BaseURL);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const PolicyTable& p) {
  w.BeginObject();
  w.Key("name").String(p.Name);
  w.Key("policies").BeginArray();
  for (const AgeMatrix& m : p.Policies) m.WriteJSON(w);
  w.EndArray();
  w.Key("policy_names");
  WriteStrings(w, p.PolicyNames);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SpawnPolicy& s) {
  w.BeginObject();
  // Zero is treated as absent: with only min_active set to 2 the output is {"min_active":2}, and a
  // policy of all zeros gives {}.
  if (s.Seed != 0) w.Key("seed").Int(s.Seed);
  if (s.MinActive != 0) w.Key("min_active").Int(s.MinActive);
  if (s.Probability != 0) w.Key("probability").Float(s.Probability);
  if (s.Count != 0) w.Key("count").Int(s.Count);
  w.EndObject();
}

}  // namespace fen::model

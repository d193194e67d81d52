// Read-only views of the entities of an experiment whose run has ended.
#include <limits>

#include "core/engine/model/lookup.h"
#include "core/engine/model/timing.h"
#include "core/engine/runtime/eval/errors.h"
#include "core/engine/runtime/eval/eval.h"
#include "core/engine/store/rowexport.h"
#include "core/experiment/experiment.h"
#include "platform/text/text.h"

namespace fen::experiment {

namespace {

// Raises the first byte of each word if it is ASCII a to z and lower-cases the rest, so "order
// ITEM" becomes "Order Item". Each space is written back, so runs of spaces keep their length.
std::string titleCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (;;) {
    const size_t sp = s.find(' ', i);
    // After a trailing space i equals s.size(), where substr gives an empty word instead of
    // throwing.
    std::string_view word = s.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
    if (!word.empty()) {
      const char c = word[0];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;  // the first byte
      out += ToLower(word.substr(1));
    }
    if (sp == std::string_view::npos) break;
    out += ' ';
    i = sp + 1;
  }
  return out;
}

std::string replaceAll(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

}  // namespace

// The exact name is tried first, so a type spelled just like t wins over a recased match.
// "order_item" finds "Order Item" through the second candidate and "order-item" through the third.
// The last candidate leaves '_' and '-' in place, for a type named like "Foo_bar".
std::pair<std::string, bool> ResolveMachineName(const model::Config& cfg, std::string_view t) {
  const std::string candidates[] = {std::string(t), titleCase(replaceAll(t, '_', ' ')),
                                    titleCase(replaceAll(t, '-', ' ')), titleCase(t)};
  for (const std::string& c : candidates) {
    if (cfg.StateMachineIndex.find(c) != cfg.StateMachineIndex.end()) return {c, true};
  }
  // Reached only when no candidate is a known name. If two types share a slug, the earlier one in
  // the configuration is taken.
  for (const auto& m : cfg.StateMachines) {
    if (SlugifyMachineType(m->Name) == t) return {m->Name, true};
  }
  return {"", false};
}

// Rewrites the map in place. Only int64 values are touched, so text, including the state name
// rowMap has already set, passes through. Without a timing configuration the numbers stay as they
// are.
void Experiment::applyTimestampFields(RowMap& m, const model::StateMachine* type) const {
  if (type == nullptr || Config().Timing == nullptr) return;
  const model::TimingConfig& timing = *Config().Timing;
  for (const model::Field& f : type->Fields) {
    if (!f.IsTimestamp) continue;
    auto it = m.find(f.Name);
    if (it == m.end()) continue;
    const int64_t* n = std::get_if<int64_t>(&it->second);
    if (n == nullptr) continue;
    if (auto text = model::FormatTimestampField(*n, timing)) {
      it->second = *text;
    } else {
      // A number that cannot be formatted becomes null, not a raw integer, matching the Null that
      // WriteInstances writes.
      it->second = std::monostate{};
    }
  }
}

// When the store exports no fields for the handle, the map starts empty and ends up with the state
// alone. WriteInstances reproduces this map as JSON, so a change to the keys or conversions here
// needs the same change there.
RowMap Experiment::rowMap(model::EntityHandle h, std::string_view typeName,
                          bool includeSystem) const {
  std::optional<store::ExportMap> fields = Store().ExportFields(h, includeSystem);
  RowMap m = fields ? std::move(*fields) : RowMap{};
  // Assignment replaces a user field that is also called "current_state"; the state wins.
  m["current_state"] = std::string(Store().StateName(h));
  const model::StateMachine* type = nullptr;
  if (auto it = Config().StateMachineIndex.find(typeName); it != Config().StateMachineIndex.end()) {
    type = Config().StateMachines[it->second.pos()].get();
  }
  applyTimestampFields(m, type);
  return m;
}

// typeName is used as given, so it must be the configured name; ResolveInstance resolves looser
// spellings first. An unparsable ID and an ID with no entity both come back as not found.
std::pair<model::EntityHandle, bool> Experiment::findByDisplayID(std::string_view typeName,
                                                                 std::string_view displayID) const {
  auto id = store::ParseID(typeName, displayID);
  if (!id) return {model::EntityHandle{}, false};
  store::EntityRef r = sim_->FindInstanceByID(typeName, *id);
  return {r.Found ? r.Handle : model::EntityHandle{}, r.Found};
}

// Types without entities are left out, so Total is the sum of the listed counts.
Result<EntityTypesResult> Experiment::EntityTypes() const {
  if (Status() != kReady) return Fail(ErrNotReady());
  EntityTypesResult r;
  r.Turn = sim_->Turn;
  for (const auto& m : Config().StateMachines) {
    const int64_t n = Store().Count(m->Name);
    if (n <= 0) continue;
    r.Types.push_back({m->Name, n});
    r.Total += n;
  }
  return r;
}

// One scan yields both the page and the total, so it runs on past the end of the page to count the
// remaining matches. From and Limit in the result are the clamped values, which may differ from
// the arguments.
Result<InstanceRows> Experiment::PageInstances(std::string_view typeName, int64_t from,
                                               int64_t limit, const InstanceFilters& f) const {
  if (Status() != kReady) return Fail(ErrNotReady());
  const model::DimensionRegistry* reg = nullptr;
  if (auto it = Config().StateMachineIndex.find(typeName); it != Config().StateMachineIndex.end()) {
    reg = Store().DimensionRegistryOf(it->second).get();
  }
  auto cf = compileFilters(Config(), typeName, f, reg);
  if (!cf) return Fail(cf.error());
  const pageWindow win = clampPage(from, limit);
  InstanceRows page;
  page.TypeName = std::string(typeName);
  page.From = win.from;
  page.Limit = win.limit;
  int64_t counter = 0;
  store::ArchetypeEntityStore& s = Store();
  page.Type = s.TypeIndex(typeName);
  if (const store::Archetype* a = s.archetype(page.Type)) {
    cf->scan(*a, s.Count(page.Type), [&](int64_t r0, const uint8_t* keep, int64_t n) {
      int64_t passed = 0;
      // Summing the bytes counts rows only while each keep byte is 0 or 1; other nonzero values
      // would spoil Total.
      for (int64_t i = 0; i < n; ++i) passed += keep[i];
      // A block wholly before or after the page only counts.
      if (counter + passed <= win.from || counter >= win.end) {
        counter += passed;
        return;
      }
      // counter is the position among matches, not a row index. With a window from 10 to 15,
      // counter at 8 and four matches in the block, matches 8 and 9 are passed over and 10 and 11
      // are taken.
      for (int64_t i = 0; i < n; ++i) {
        if (keep[i] == 0) continue;
        if (win.contains(counter)) page.Rows.push_back(r0 + i);
        ++counter;
      }
    });
  }
  page.Total = counter;
  return page;
}

// Builds one map per row of the page; WriteInstances writes the same content from the same rows
// without the maps.
Result<InstancePage> Experiment::ReadInstances(std::string_view typeName, int64_t from,
                                               int64_t limit, const InstanceFilters& f,
                                               bool includeSystem) const {
  Result<InstanceRows> rows = PageInstances(typeName, from, limit, f);
  if (!rows) return Fail(rows.error());
  InstancePage page;
  page.Total = rows->Total;
  page.From = rows->From;
  page.Limit = rows->Limit;
  page.Instances.reserve(rows->Rows.size());
  for (int64_t r : rows->Rows) {
    page.Instances.push_back(rowMap(model::EntityHandle{rows->Type, r}, typeName, includeSystem));
  }
  return page;
}

// Works out the key order, quoted keys and timestamp flags once, then fills in each row's cells.
// The page should come from PageInstances on this experiment, since its Type and Rows index the
// store directly and the status is not checked here.
void Experiment::WriteInstances(const InstanceRows& page, bool includeSystem,
                                json::Writer& w) const {
  w.BeginArray();
  store::ArchetypeEntityStore& s = Store();
  const store::Archetype* a = s.archetype(page.Type);
  if (page.Rows.empty() || a == nullptr) {
    w.EndArray();
    return;
  }
  store::ExportLayout lay(s, page.Type, includeSystem);
  const model::StateMachine* type = nullptr;
  if (auto it = Config().StateMachineIndex.find(page.TypeName);
      it != Config().StateMachineIndex.end()) {
    type = Config().StateMachines[it->second.pos()].get();
  }
  // Left null when the type is unknown, so isTimestamp returns before it dereferences type. An
  // entry marked as a timestamp therefore implies that timing is set, which the formatting below
  // relies on.
  const model::TimingConfig* timing = type != nullptr ? Config().Timing.get() : nullptr;
  auto isTimestamp = [&](std::string_view key) {
    if (timing == nullptr) return false;
    for (const model::Field& f : type->Fields) {
      if (f.IsTimestamp && f.Name == key) return true;
    }
    return false;
  };
  // The row map's entries in its order: the store's, with "current_state" set over them.
  constexpr int32_t kState = -1;
  struct entry {
    std::string key;     // quoted as the writer quotes keys
    int32_t k = kState;  // the layout's key, or kState
    bool timestamp = false;
  };
  std::vector<entry> plan;
  constexpr std::string_view kStateKey = "current_state";
  const std::vector<store::ExportLayout::Key>& keys = lay.Keys();
  bool placed = false;
  const bool html = w.options().escape_html;
  plan.reserve(keys.size() + 1);
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string_view key = keys[k].Name;
    // Inserts the state at its sorted place, which relies on the layout's keys being in ascending
    // order. Keys "ID", "colour", "n" give "ID", "colour", "current_state", "n". A store key with
    // the same name is dropped, as rowMap overwrites it.
    if (!placed && key >= kStateKey) {
      plan.push_back({json::QuoteString(kStateKey, html), kState, isTimestamp(kStateKey)});
      placed = true;
      if (key == kStateKey) continue;
    }
    plan.push_back({json::QuoteString(key, html), static_cast<int32_t>(k), isTimestamp(key)});
  }
  // Covers a layout whose keys all sort before the state's, and one with no keys.
  if (!placed) plan.push_back({json::QuoteString(kStateKey, html), kState, isTimestamp(kStateKey)});

  // Room for the page, guessed from its first row, so that the text grows once or twice.
  const size_t start = w.Size();
  bool sized = false;
  // The quoted forms of texts from fixed lists, per entry by the layout's ordinal, and of the
  // state names: a page repeats a few of them on every row.
  constexpr int64_t kQuotedCap = 4096;
  std::vector<std::vector<std::string>> quoted(plan.size());
  std::vector<std::string> stateQuoted;
  auto writeText = [&](size_t e, const store::ExportLayout::Cell& c) {
    const entry& en = plan[e];
    // The cache is indexed by ordinal alone, so an entry with several sources is not cached: the
    // same ordinal could stand for different texts. The cap bounds how far one large ordinal can
    // grow the vector.
    if (c.ordinal < 0 || c.ordinal >= kQuotedCap ||
        keys[static_cast<size_t>(en.k)].Sources.size() != 1) {
      w.String(c.text);
      return;
    }
    std::vector<std::string>& q = quoted[e];
    const auto o = static_cast<size_t>(c.ordinal);
    if (o >= q.size()) q.resize(o + 1);
    // An empty slot means not quoted yet. Even an empty text has its two quote marks once quoted,
    // so the two cannot be confused.
    if (q[o].empty()) q[o] = json::QuoteString(c.text, html);
    w.QuotedString(q[o]);
  };
  auto writeState = [&](model::EntityHandle h) {
    const model::State* st = s.GetState(h);
    if (st == nullptr || st->Index.IsNone() || st->Index.value() >= kQuotedCap) {
      w.String(s.StateName(h));
      return;
    }
    const auto o = static_cast<size_t>(st->Index.value());
    if (o >= stateQuoted.size()) stateQuoted.resize(o + 1);
    if (stateQuoted[o].empty()) stateQuoted[o] = json::QuoteString(st->Name, html);
    w.QuotedString(stateQuoted[o]);
  };

  // One buffer serves the whole page. For a retired row it is not refilled and still holds an
  // earlier row's values, which is why the loop skips such cells before reading them.
  std::vector<store::ExportLayout::Cell> cells(keys.size());
  for (int64_t row : page.Rows) {
    if (!sized && w.Size() > start) {
      // Runs once, on the second row, when the text since start is the first row's. A first row of
      // 200 bytes on a page of 100 rows asks for 200 * 100 * 9 / 8 = 22500, an eighth to spare.
      w.Reserve((w.Size() - start) * page.Rows.size() * 9 / 8);
      sized = true;
    }
    const model::EntityHandle h{page.Type, row};
    // A retired row has no values left: its map holds the state alone.
    const bool retired = a->RowDropped(row);
    if (!retired) lay.ReadRow(row, cells);
    w.BeginObject();
    for (size_t ei = 0; ei < plan.size(); ++ei) {
      const entry& e = plan[ei];
      if (e.k == kState) {
        w.QuotedKey(e.key);
        writeState(h);
        continue;
      }
      if (retired) continue;
      const store::ExportLayout::Cell& c = cells[static_cast<size_t>(e.k)];
      switch (c.kind) {
        // An absent value writes no key at all, unlike a timestamp that cannot be formatted, which
        // keeps its key with null.
        case store::ExportLayout::Cell::Kind::kAbsent:
          break;
        case store::ExportLayout::Cell::Kind::kInt:
          w.QuotedKey(e.key);
          if (!e.timestamp) {
            w.Int(c.i);
          } else if (std::optional<std::string> text = model::FormatTimestampField(c.i, *timing)) {
            w.String(*text);
          } else {
            w.Null();
          }
          break;
        case store::ExportLayout::Cell::Kind::kFloat:
          w.QuotedKey(e.key).Float(c.d);
          break;
        case store::ExportLayout::Cell::Kind::kText:
          w.QuotedKey(e.key);
          writeText(ei, c);
          break;
      }
    }
    w.EndObject();
  }
  w.EndArray();
}

// Needs the configured type name. An unknown entity and a malformed ID give the same
// ErrEntityNotFound.
Result<RowMap> Experiment::EntityDetail(std::string_view typeName,
                                        std::string_view displayID) const {
  if (Status() != kReady) return Fail(ErrNotReady());
  auto [h, found] = findByDisplayID(typeName, displayID);
  if (!found) return Fail(ErrEntityNotFound());
  return rowMap(h, typeName, true);
}

// If the type resolves but the entity does not, the resolved name is still returned with found
// false, so a caller can tell the two cases apart.
Experiment::ResolvedInstance Experiment::ResolveInstance(std::string_view typeName,
                                                         std::string_view displayID) const {
  auto [name, ok] = ResolveMachineName(Config(), typeName);
  if (!ok) return ResolvedInstance{};
  auto [h, found] = findByDisplayID(name, displayID);
  return {found ? h : model::EntityHandle{}, name, found};
}

}  // namespace fen::experiment

namespace fen::experiment {

// Turns a stored number into the text it stands for. What cannot be decoded is returned unchanged,
// except a timestamp under a timing configuration, which becomes null. For integers the first
// matching kind decides: timestamp, then taxonomy, then catalog.
model::Scalar Experiment::decodeConditionOperand(const model::StateMachine& type,
                                                 const model::Condition& c,
                                                 const model::Scalar& value) const {
  if (c.Field.IsNone() || c.Field.pos() >= type.Fields.size()) return value;
  const model::Field& f = type.Fields[c.Field.pos()];
  switch (c.ValueType) {
    case model::ValueTypeEnum::kInt: {
      const int64_t* n = std::get_if<int64_t>(&value);
      if (n == nullptr) return value;
      if (f.IsTimestamp && Config().Timing != nullptr) {
        if (auto text = model::FormatTimestampField(*n, *Config().Timing)) return *text;
        return std::monostate{};
      }
      // The number is an index into the taxonomy's values. With values "red" and "blue", 1 becomes
      // "blue" while 2 is out of range and stays 2.
      if (!f.TaxonomyName.empty()) {
        auto tx = Config().Taxonomy.find(f.TaxonomyName);
        if (tx != Config().Taxonomy.end() && *n >= 0 &&
            *n < static_cast<int64_t>(tx->second.Values.size()) &&
            !tx->second.Values[static_cast<size_t>(*n)].empty()) {
          return tx->second.Values[static_cast<size_t>(*n)];
        }
        return value;
      }
      if (!f.CatalogName.empty()) {
        std::string text = model::ResolveCatalogValue(Config(), f, model::CatalogIdx{*n});
        if (!text.empty()) return text;
      }
      return value;
    }
    case model::ValueTypeEnum::kDimension: {
      const int64_t* k = std::get_if<int64_t>(&value);
      if (k == nullptr) return value;
      // The archetype's registry holds the scenario's values and those interned during the
      // run; the scenario's own is only its prefix.
      const model::DimensionRegistry* reg = nullptr;
      if (auto it = Config().StateMachineIndex.find(type.Name);
          it != Config().StateMachineIndex.end()) {
        reg = Store().DimensionRegistryOf(it->second).get();
      }
      if (reg == nullptr) reg = Config().Dimensions.get();
      // The range test must come before the narrowing cast: 4294967296 would otherwise wrap to 0
      // and resolve to an unrelated value.
      if (reg == nullptr || *k < 0 || *k > std::numeric_limits<int32_t>::max()) return value;
      if (auto text = reg->Resolve(model::DimensionIdx{static_cast<int32_t>(*k)})) {
        return std::string(*text);
      }
      return value;
    }
    case model::ValueTypeEnum::kFloat:
      return value;
  }
  return value;
}

// Evaluates the conditions of the events in the entity's current state and reports each one,
// without firing anything. An entity with no state gives an empty result, not an error.
Result<EntityActionsResult> Experiment::EntityActions(std::string_view typeName,
                                                      std::string_view displayID) const {
  if (Status() != kReady) return Fail(ErrNotReady());
  auto [h, found] = findByDisplayID(typeName, displayID);
  if (!found) return Fail(ErrEntityNotFound());
  store::ArchetypeView v = Store().Access(h);
  const model::StateMachine* type = nullptr;
  if (auto it = Config().StateMachineIndex.find(typeName); it != Config().StateMachineIndex.end()) {
    type = Config().StateMachines[it->second.pos()].get();
  }
  const model::State* st = Store().GetState(h);
  EntityActionsResult out;
  if (st == nullptr) return out;
  out.State = st->Name;
  for (const model::Event& ev : st->Events) {
    EntityAction a;
    a.Name = ev.Name;
    std::vector<model::ConditionResult> results = eval::CheckConditions(v, ev.Conditions);
    for (size_t i = 0; i < results.size(); ++i) {
      const model::ConditionResult& r = results[i];
      EventCondition c{std::string(r.Field), std::string(r.Operator), r.Expected.ToScalar(),
                       r.Actual.ToScalar(), r.Passed};
      // Results are paired with conditions by position, and the bound covers a result list longer
      // than the conditions. Both operands are decoded through the same condition, so they appear
      // in the same form.
      if (i < ev.Conditions.size() && type != nullptr) {
        c.Required = decodeConditionOperand(*type, ev.Conditions[i], c.Required);
        c.Actual = decodeConditionOperand(*type, ev.Conditions[i], c.Actual);
      }
      // One failed condition makes this false for the event. An event without conditions keeps the
      // field's initial value.
      a.AllConditionsMet = a.AllConditionsMet && r.Passed;
      a.Conditions.push_back(std::move(c));
    }
    for (const model::Action& act : ev.Actions) {
      ActionSummary s{std::string(act.Type.view()), ""};
      // The target name is filled in only for a transition whose index lies within the type's
      // states; otherwise State stays empty.
      if (s.Type == "transition" && type != nullptr && !act.StateIdx.IsNone() &&
          act.StateIdx.pos() < type->States.size()) {
        s.State = type->States[act.StateIdx.pos()]->Name;
      }
      a.Actions.push_back(std::move(s));
    }
    out.Actions.push_back(std::move(a));
  }
  return out;
}

// Unmet conditions count as valid here, so Ok does not mean the event would fire now. Other errors
// are passed on.
fen::Status Experiment::ValidateEvent(model::EntityHandle h, std::string_view event) const {
  auto r = eval::ValidateEvent(Store(), h, event);
  if (r) return Ok();
  if (As<eval::EventConditionsError>(r.error()) != nullptr) return Ok();
  return Fail(r.error());
}

// rowMap always returns at least the state, so this asks the store first to tell an entity without
// exportable fields from one with a map.
std::optional<RowMap> Experiment::entityFieldsOrNil(model::EntityHandle h) const {
  if (!Store().ExportFields(h, true)) return std::nullopt;
  return rowMap(h, Store().MachineName(h), true);
}

// Reads the new state, fields and turn from the store as they are now, so it has to run after the
// step, with previousState taken before it. When r is null or no event fired, Kind, EventFired and
// Spawned keep their initial values.
StepOutcome Experiment::DecodeStepResult(model::EntityHandle h, std::string_view previousState,
                                         const model::StepResult* r) const {
  StepOutcome o;
  o.PreviousState = previousState;
  o.NewState = Store().StateName(h);
  o.Fields = entityFieldsOrNil(h);
  o.Turn = sim_->Turn;
  if (r != nullptr && r->Kind == model::OutcomeKind::kEventFired) {
    o.EventFired = r->EventName;
    // Set even when nothing was spawned, so a fired event carries an empty list, distinct from no
    // list.
    o.Spawned.emplace();
    for (const model::EntityHandle& s : r->Spawned) {
      // Spawned entities without exportable fields are left out, so the list can be shorter than
      // r->Spawned and positions need not line up.
      if (auto m = entityFieldsOrNil(s)) o.Spawned->push_back(std::move(*m));
    }
    o.Kind = OutcomeKind::kFired;
  }
  return o;
}

}  // namespace fen::experiment

/*
 * Turns the parsed YAML tree of a scenario into a source map, an element index and the written
 * order of its named blocks. captureDocument reads that order with merge keys applied, then
 * walkSource sends a Walker down the tree as written, beside the schema types. At each element the
 * Walker chooses a concept word, pushes a crumb, records the element and goes deeper unless it is
 * a leaf, a choice that rests largely on canHoldElement. Nodes carry line and column, which the
 * line-start table turns into byte offsets, so tree and text must belong together.
 */
#include "core/engine/compile/load/capture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/compile/load/schema.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace fen::load {

using provenance::ConfigPath;
using provenance::Crumb;
using provenance::DetailField;
using provenance::Element;
using provenance::Position;

// ---------------------------------------------------------------------------------------------
// Source buffers and byte offsets.

SourceBuffer NewSourceBuffer(std::string bytes, std::string dir) {
  SourceBuffer b;
  b.bytes_ = std::move(bytes);
  b.dir_ = std::move(dir);
  // Read from the member, as the parameter has been moved from by now. The table holds offsets,
  // not pointers, so it stays valid when the buffer is copied or moved.
  b.line_starts_ = LineStarts(b.bytes_);
  return b;
}

Cursor SourceBuffer::CursorAt(provenance::Position pos) const {
  // The position is kept as given even if it lies outside the text; only the byte offset is held
  // within it.
  return Cursor{pos, lineColToByte(bytes_, line_starts_, pos.Line, pos.Col)};
}

// "a\nb\n" gives 0, 2 and 4: a final line feed opens an empty last line that starts at the text's
// size. Empty text gives the single start 0.
std::vector<ByteOffset> LineStarts(std::string_view text) {
  std::vector<ByteOffset> starts;
  starts.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  starts.push_back(0);
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (lf == nullptr) break;
    p = static_cast<const char*>(lf) + 1;
    starts.push_back(p - begin);
  }
  return starts;
}

namespace {

// The offset `count` characters past `off`: each character is as many bytes as its UTF-8
// encoding, a byte that starts no valid encoding is one; never past the end of the text.
ByteOffset StepChars(std::string_view text, ByteOffset off, int64_t count) {
  const auto n = static_cast<ByteOffset>(text.size());
  for (int64_t c = 0; c < count && off < n; ++c) {
    if (static_cast<unsigned char>(text[static_cast<size_t>(off)]) < 0x80) {
      ++off;
      continue;
    }
    int size = 1;
    DecodeRune(text.substr(static_cast<size_t>(off)), &size);
    // A step is at least one byte, so a decoder answer of 0 cannot leave the walk standing on the
    // same byte.
    off += size > 0 ? size : 1;
  }
  return std::min(off, n);
}

}  // namespace

ByteOffset lineColToByte(std::string_view text, const std::vector<ByteOffset>& line_starts,
                         int line, int column) {
  const auto n = static_cast<ByteOffset>(text.size());
  // A line outside the table maps to the end of the text, an offset that is still valid for
  // slicing.
  if (line <= 0 || static_cast<size_t>(line) > line_starts.size()) return n;
  ByteOffset start = std::clamp<ByteOffset>(line_starts[static_cast<size_t>(line) - 1], 0, n);
  return StepChars(text, start, static_cast<int64_t>(column) - 1);
}

// ---------------------------------------------------------------------------------------------
// The concept table and the container test.

namespace {

// Rows are matched by the address of the type object, not by its name or contents.
struct ConceptRow {
  const SchemaType* type;
  std::string_view concept_word;
};

// Walker's VisitEntry and VisitItem branch on these words, so changing one here also changes which
// paths are recorded. Several record types share "field" and so get the same treatment.
constexpr ConceptRow kConceptByType[] = {
    {&schema::RawStateMachine, "machine"},
    {&schema::RawState, "state"},
    {&schema::RawEvent, "event"},
    {&schema::RawCondition, "condition"},
    {&schema::RawAction, "action"},
    {&schema::RawReference, "reference"},
    {&schema::RawField, "field"},
    {&schema::RawTaxonomyField, "field"},
    {&schema::RawCatalogField, "field"},
    {&schema::RawFamilyField, "field"},
    {&schema::RawTimestampField, "field"},
    {&schema::RawSpawnPolicy, "spawn"},
    {&schema::RawCollectionSlot, "collection"},
    {&schema::RawMessagesAccepted, "message"},
    {&schema::RawHandler, "handler"},
    {&schema::RawPolicyTable, "policy_table"},
    {&schema::RawCatalogDef, "catalog"},
    {&schema::RawProbabilityMatrix, "probabilities"},
    {&schema::Metadata, "metadata"},
    {&schema::RawTimingConfig, "timing"},
    {&schema::TaxonomyDefinition, "taxonomy"},
};

// The remembered answers of the container test, shared by every capture of the process.
class HoldAnswers {
 public:
  // The answer for t, or -1 when none is remembered.
  int Find(const SchemaType* t) const {
    // Three-valued: 1 for yes, 0 for no, -1 for unknown. The shared lock lets captures read side
    // by side; only Store shuts them out.
    std::shared_lock lock(mu_);
    auto it = answers_.find(t);
    return it == answers_.end() ? -1 : (it->second ? 1 : 0);
  }
  void Store(const SchemaType* t, bool answer) {
    std::unique_lock lock(mu_);
    answers_.emplace(t, answer);  // a racing thread computed the same answer
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<const SchemaType*, bool> answers_;
};

HoldAnswers& holdAnswers() {
  // The first call is thread-safe, as for any function-local static. The table is never destroyed,
  // so a thread still capturing during process exit finds it intact.
  static HoldAnswers* answers = new HoldAnswers();  // lives as long as the process
  return *answers;
}

bool IsContainer(const SchemaType* t) {
  return t->shape == TypeShape::kList || t->shape == TypeShape::kArray ||
         t->shape == TypeShape::kMap;
}

// One run of the container test. Types whose test is under way answer no when met again;
// an answer that leaned on such a cut (below the type that was under way) is not
// remembered, since it depends on where the test started.
class HoldTest {
 public:
  // Suppose record A has a field of type B, and B one of type A. Testing A (depth 0) tests B
  // (depth 1), which meets A again and sets lowest_cut_ to 0. B's "no" is not stored, as 0 is
  // below its depth 1: A may yet find an element in a later field, and B would then reach it
  // through A. A's own answer is stored, as 0 is not below depth 0.
  bool CanHold(const SchemaType* t) {
    t = LookThrough(t);
    if (t == nullptr || !(IsContainer(t) || t->shape == TypeShape::kRecord)) return false;
    // Asked before the search for types under way: a remembered answer is complete, so using it
    // needs no cut.
    int known = holdAnswers().Find(t);
    if (known >= 0) return known == 1;
    auto depth = static_cast<int>(under_way_.size());
    for (int i = 0; i < depth; ++i) {
      if (under_way_[static_cast<size_t>(i)] == t) {
        lowest_cut_ = std::min(lowest_cut_, i);
        return false;
      }
    }
    under_way_.push_back(t);
    const int outer_cut = lowest_cut_;
    // Reset so that the test of t sees only cuts made inside it; the saved value is merged back at
    // the end.
    lowest_cut_ = kNoCut;
    bool answer = false;
    if (IsContainer(t)) {
      answer = Reaches(t->elem);
    } else {
      for (const SchemaField& f : t->fields) {
        if (f.tag == "-") continue;
        if (Reaches(f.type)) {
          answer = true;
          break;
        }
      }
    }
    under_way_.pop_back();
    // A cut at t itself or below leaves t's answer whole; one above it does not.
    if (lowest_cut_ >= depth) holdAnswers().Store(t, answer);
    // Hands the lower of both cuts to the enclosing type, which must judge its own answer by every
    // cut made so far within it.
    lowest_cut_ = std::min(outer_cut, lowest_cut_);
    return answer;
  }

 private:
  // Greater than any real depth, so a test without cuts passes the comparison that allows storing.
  static constexpr int kNoCut = 1 << 30;

  // Opens one container layer only. A record field holding a list of states reaches an element;
  // one holding a list of lists of states does not, as the inner list has neither a concept nor a
  // record shape.
  bool Reaches(const SchemaType* f) {
    f = LookThrough(f);
    if (f == nullptr) return false;
    if (IsContainer(f)) f = LookThrough(f->elem);
    if (f == nullptr) return false;
    if (!conceptByType(f).empty()) return true;
    return f->shape == TypeShape::kRecord && CanHold(f);
  }

  std::vector<const SchemaType*> under_way_;
  int lowest_cut_ = kNoCut;
};

}  // namespace

std::string_view conceptByType(const SchemaType* type) {
  type = LookThrough(type);
  if (type == nullptr) return {};
  for (const ConceptRow& row : kConceptByType) {
    if (row.type == type) return row.concept_word;
  }
  return {};
}

// Each call has a HoldTest of its own, so the stack of types under way is never shared between
// threads; only the finished answers are.
bool canHoldElement(const SchemaType* type) { return HoldTest().CanHold(type); }

// ---------------------------------------------------------------------------------------------
// Node helpers.

namespace {

// The value of the first key of mapping n whose text is key; nullptr when n is no mapping
// or has no such key.
const yaml::Node* KeyValue(const yaml::Node* n, std::string_view key) {
  return n == nullptr ? nullptr : n->Get(key);
}

// A missing key and an empty value give the same empty view, and callers treat both as having no
// name.
std::string_view KeyText(const yaml::Node* n, std::string_view key) {
  const yaml::Node* v = KeyValue(n, key);
  return v == nullptr ? std::string_view() : std::string_view(v->value);
}

// False for null and for an alias, even one that points to a plain value.
bool IsPlain(const yaml::Node* n) { return n != nullptr && n->kind == yaml::Kind::kScalar; }

Position PosOf(const yaml::Node* n) { return Position{n->line, n->column}; }

}  // namespace

// An empty mapping gives an empty list, which callers can tell from std::nullopt for a missing
// value.
std::optional<std::vector<std::string>> mappingKeyOrder(const yaml::Node* node,
                                                        std::string_view key) {
  if (node == nullptr) return std::nullopt;
  const yaml::Node* v = yaml::MergedGet(*node->Resolve(), key);
  if (v == nullptr) return std::nullopt;
  v = v->Resolve();
  if (v->kind != yaml::Kind::kMapping) return std::nullopt;
  std::vector<std::string> keys;
  for (const yaml::Pair& p : yaml::MergedPairs(*v)) keys.emplace_back(p.key->Resolve()->value);
  return keys;
}

// ---------------------------------------------------------------------------------------------
// The source walker.

namespace {

constexpr std::string_view kConceptProbabilities = "probabilities";
// Depth starts at 0 and this value is still allowed, so detail rows reach seven levels.
constexpr int kMaxDetailDepth = 6;
// Applies to the items of a sequence; the pairs of a mapping are not cut off.
constexpr size_t kMaxDetailItems = 64;
// The walk goes no deeper than this many crumbs; a deeper value is shown as a leaf. The
// schema's own nesting ends well above it (an action of a handler is ten crumbs deep); the
// bound keeps text that nests unknown "probabilities" keys from costing crumbs without end.
constexpr size_t kMaxCrumbs = 16;

// The crumb stack ties the methods together: each Visit method pushes one crumb through
// PushAndRecord, walks the value, and pops it again, so a new way out between the two must also
// pop.
class Walker {
 public:
  Walker(std::string_view text, bool elements)
      : text_(text), line_starts_(LineStarts(text)), elements_wanted_(elements) {}

  // Moves the results out of the walker, so one Walker serves one run.
  Capture Run(const yaml::Node* root) {
    if (root != nullptr) Walk(root, &schema::RawConfig, ConfigPath(), {});
    return Capture{std::move(source_), provenance::Index(std::move(elements_))};
  }

 private:
  // A null type means the schema does not know this value; the walk can still go on, guided by key
  // texts. list_key is the key the sequence stands under, which names the items when their type
  // cannot.
  void Walk(const yaml::Node* n, const SchemaType* type, const ConfigPath& path,
            std::string_view list_key) {
    const SchemaType* t = LookThrough(type);
    if (n->kind == yaml::Kind::kMapping) {
      const bool is_map = t != nullptr && t->shape == TypeShape::kMap;
      // Keys and values alternate in content, and the bound i + 1 skips a key left without a
      // value.
      for (size_t i = 0; i + 1 < n->content.size(); i += 2) {
        const yaml::Node* k = n->content[i];
        const yaml::Node* v = n->content[i + 1];
        // The keys of a map are names chosen in the scenario, those of a record are field names of
        // the schema; hence the two visits.
        if (is_map) {
          VisitEntry(k, v, t->elem, path);
        } else {
          const SchemaField* f = t == nullptr ? nullptr : FindField(*t, k->value);
          VisitField(k, v, f == nullptr ? nullptr : f->type, path);
        }
      }
    } else if (n->kind == yaml::Kind::kSequence) {
      const bool is_list =
          t != nullptr && (t->shape == TypeShape::kList || t->shape == TypeShape::kArray);
      const SchemaType* item_type = is_list ? t->elem : nullptr;
      for (size_t i = 0; i < n->content.size(); ++i) {
        VisitItem(n->content[i], static_cast<int64_t>(i), item_type, path, list_key);
      }
    }
    // A plain value or an alias is not walked.
  }

  // A field adds a crumb but no step to the path, so whatever lies below it is recorded under the
  // path of the enclosing block.
  void VisitField(const yaml::Node* k, const yaml::Node* v, const SchemaType* type,
                  const ConfigPath& path) {
    std::string_view concept_word = conceptByType(type);
    if (concept_word.empty()) concept_word = k->value;
    bool leaf = PushAndRecord(PosOf(k), concept_word, k->value, -1, type, v, /*rows=*/true);
    if (!leaf) Walk(v, type, path, k->value);
    crumbs_.pop_back();
  }

  // A machine starts a new path and a state extends the one it gets, so state "open" of machine
  // "Order" becomes MachinePath("Order").State("open"). A taxonomy is recorded, but the walk below
  // it keeps the outer path.
  void VisitEntry(const yaml::Node* k, const yaml::Node* v, const SchemaType* type,
                  const ConfigPath& path) {
    std::string_view concept_word = conceptByType(type);
    if (concept_word.empty()) concept_word = k->value;
    // Points at the caller's path or at the local one, which saves a copy; extended must therefore
    // stay alive until Walk returns.
    const ConfigPath* walk_path = &path;
    ConfigPath extended;
    if (concept_word == provenance::kConceptMachine) {
      extended = provenance::MachinePath(k->value);
      source_.Record(extended, PosOf(k));
      walk_path = &extended;
    } else if (concept_word == "taxonomy") {
      source_.Record(provenance::TaxonomyPath(k->value), PosOf(k));
    } else if (concept_word == provenance::kConceptState) {
      extended = path.State(k->value);
      source_.Record(extended, PosOf(k));
      walk_path = &extended;
    }
    bool leaf = PushAndRecord(PosOf(k), concept_word, k->value, -1, type, v, /*rows=*/true);
    if (!leaf) Walk(v, type, *walk_path, {});
    crumbs_.pop_back();
  }

  void VisitItem(const yaml::Node* n, int64_t i, const SchemaType* type, const ConfigPath& path,
                 std::string_view list_key) {
    std::string_view concept_word = conceptByType(type);
    // The schema type has the first say. Without one, an item under "actions" becomes an "action",
    // one under another key takes that key as its word, and one with no key at all is an "item".
    if (concept_word.empty()) {
      if (list_key == "actions") {
        concept_word = "action";
      } else if (list_key == "conditions") {
        concept_word = "condition";
      } else if (list_key == "probabilities") {
        concept_word = "probability_row";
      } else if (!list_key.empty()) {
        concept_word = list_key;
      } else {
        concept_word = "item";
      }
    }

    std::string_view name;
    int64_t index = i;
    const ConfigPath* walk_path = &path;
    ConfigPath extended;
    if (concept_word == provenance::kConceptEvent) {
      // Events are told apart by name, so the list index is dropped even when the name is missing.
      // Without a name nothing is recorded in the source map and the walk keeps the outer path.
      index = -1;
      if (const yaml::Node* nv = KeyValue(n, "name"); nv != nullptr && !nv->value.empty()) {
        name = nv->value;
        extended = path.Event(name);
        // The position is that of the name's value, not of the list item.
        source_.Record(extended, PosOf(nv));
        walk_path = &extended;
      }
    } else if (concept_word == "field") {
      index = -1;
      if (const yaml::Node* nv = KeyValue(n, "name"); nv != nullptr && !nv->value.empty()) {
        name = nv->value;
        // The field gets its own entry, but the path is not extended for what lies inside it.
        source_.Record(path.Field(name, ""), PosOf(nv));
      }
    } else if (concept_word == "action") {
      source_.Record(path.Action(i), PosOf(n));
    } else if (concept_word == "probability_row") {
      source_.Record(path.ProbRow(i), PosOf(n));
    } else if (concept_word == "handler") {
      name = KeyText(n, "name");
      // The index stays only when there is no name, so the element can still be told from its
      // neighbours.
      if (!name.empty()) index = -1;
    } else if (concept_word == "message") {
      name = KeyText(n, "message");
      if (!name.empty()) index = -1;
    } else if (concept_word == "reference") {
      index = -1;
      // A reference may be written as a bare word, which is then its name, or as a mapping with a
      // "name" key.
      name = IsPlain(n) ? std::string_view(n->value) : KeyText(n, "name");
    }

    bool leaf = PushAndRecord(PosOf(n), concept_word, name, index, type, n,
                              /*rows=*/!IsPlain(n));
    if (!leaf) Walk(n, type, *walk_path, list_key);
    crumbs_.pop_back();
  }

  // Pushes the crumb of the element at pos and records the element; its detail rows are
  // those of v when v is a leaf and rows is set. Returns whether v is a leaf.
  bool PushAndRecord(Position pos, std::string_view concept_word, std::string_view name,
                     int64_t index, const SchemaType* type, const yaml::Node* v, bool rows) {
    crumbs_.push_back(Crumb{std::string(concept_word), std::string(name), index});
    // The new crumb is already counted, so the sixteenth one is a leaf whatever its value holds.
    bool leaf = crumbs_.size() >= kMaxCrumbs || IsLeaf(concept_word, type, v);
    // The crumb is pushed and the leaf test made even when no elements are wanted, since both
    // steer the walk; the source map comes out the same either way.
    if (!elements_wanted_) return leaf;
    Element e;
    e.Pos = pos;
    e.Concept = std::string(concept_word);
    e.Name = std::string(name);
    e.Index = index;
    e.Path = crumbs_;
    if (leaf && rows) AppendRows(v, 0, &e.Detail);
    // Stored before the caller walks the value, which puts an element ahead of those inside it.
    elements_.push_back(std::move(e));
    return leaf;
  }

  // The order of the tests matters. Probabilities and lists whose item type has a concept are
  // opened even when all items are plain, so a list of bare reference names yields an element for
  // each. Other sequences of plain values, empty ones included, are leaves, and for the rest the
  // schema decides; an unknown type makes a leaf.
  static bool IsLeaf(std::string_view concept_word, const SchemaType* type, const yaml::Node* v) {
    if (concept_word == kConceptProbabilities) return false;
    const SchemaType* t = LookThrough(type);
    if (t != nullptr && (t->shape == TypeShape::kList || t->shape == TypeShape::kArray) &&
        !conceptByType(t->elem).empty()) {
      return false;
    }
    if (v->kind == yaml::Kind::kSequence &&
        std::all_of(v->content.begin(), v->content.end(), IsPlain)) {
      return true;
    }
    return !canHoldElement(t);
  }

  // A nested collection shows only as a mark here; AppendRows lists its contents in deeper rows.
  static std::string ShortValue(const yaml::Node* n) {
    switch (n->kind) {
      case yaml::Kind::kSequence:
        return "[…]";
      case yaml::Kind::kMapping:
        return "{…}";
      default:
        return std::string(n->value);
    }
  }

  static bool IsCollection(const yaml::Node* n) {
    return n->kind == yaml::Kind::kSequence || n->kind == yaml::Kind::kMapping;
  }

  // {a: 1, b: [x, y]} gives "a" with 1 and "b" with "[…]" at depth 0, then x and y at depth 1 with
  // indexes 0 and 1.
  void AppendRows(const yaml::Node* v, int64_t depth, std::vector<DetailField>* rows) {
    if (v == nullptr || depth > kMaxDetailDepth) return;
    switch (v->kind) {
      case yaml::Kind::kSequence: {
        const size_t n = v->content.size();
        for (size_t i = 0; i < n && i < kMaxDetailItems; ++i) {
          const yaml::Node* item = v->content[i];
          ByteOffset at = Offset(item);
          rows->push_back(
              DetailField{"", ShortValue(item), depth, static_cast<int64_t>(i), at, at});
          if (IsCollection(item)) AppendRows(item, depth + 1, rows);
        }
        // Of 70 items, 64 get rows and one last row reads "… 6 more", placed at the first item
        // left out.
        if (n > kMaxDetailItems) {
          ByteOffset at = Offset(v->content[kMaxDetailItems]);
          rows->push_back(
              DetailField{"", Sprintf("… %d more", static_cast<int64_t>(n - kMaxDetailItems)),
                          depth, -1, at, at});
        }
        break;
      }
      case yaml::Kind::kMapping:
        for (size_t i = 0; i + 1 < v->content.size(); i += 2) {
          const yaml::Node* k = v->content[i];
          const yaml::Node* val = v->content[i + 1];
          ByteOffset key_at = Offset(k);
          ByteOffset value_at = Offset(val);
          rows->push_back(
              DetailField{std::string(k->value), ShortValue(val), depth, -1, key_at, value_at});
          if (IsCollection(val)) AppendRows(val, depth + 1, rows);
        }
        break;
      case yaml::Kind::kScalar: {
        ByteOffset at = Offset(v);
        rows->push_back(DetailField{"", std::string(v->value), depth, -1, at, at});
        break;
      }
      default:  // an alias, or anything else, shows nothing
        break;
    }
  }

  // lineColToByte of the node's position. Offsets are asked for in document order, so the
  // walk along a line goes on from the last answer when it lies on the same line and not
  // after the wanted column: a long single-line flow value costs one pass, not one per node.
  ByteOffset Offset(const yaml::Node* n) {
    if (n->line > 0 && n->line == last_line_ && n->column >= last_col_) {
      // From column 5 to column 12 this steps over seven characters instead of starting again at
      // the line's beginning.
      last_byte_ = StepChars(text_, last_byte_, static_cast<int64_t>(n->column) - last_col_);
      last_col_ = n->column;
      return last_byte_;
    }
    ByteOffset at = lineColToByte(text_, line_starts_, n->line, n->column);
    // Only a position with a real line and column is remembered. Column 0 yields the same byte as
    // column 1, so stepping on from it to column 5 would go one character too far.
    if (n->line > 0 && static_cast<size_t>(n->line) <= line_starts_.size() && n->column >= 1) {
      last_line_ = n->line;
      last_col_ = n->column;
      last_byte_ = at;
    }
    return at;
  }

  // A view, not a copy: the text must outlive the walker.
  std::string_view text_;
  std::vector<ByteOffset> line_starts_;
  bool elements_wanted_;  // false: the source map alone
  provenance::SourceMap source_;
  std::vector<Element> elements_;
  // The way from the root to the element being visited, its own crumb last; each Element takes a
  // copy.
  std::vector<Crumb> crumbs_;
  // 0 means that nothing is remembered yet, as Offset only reuses lines above 0.
  int last_line_ = 0;
  int last_col_ = 0;
  ByteOffset last_byte_ = 0;
};

}  // namespace

Capture walkSource(const yaml::Node* root, std::string_view text, bool elements) {
  return Walker(text, elements).Run(root);
}

// Declared b, a, b, x against names a, b, c gives b, a, c: the second b is a duplicate, x is not
// among the names, and c follows as undeclared.
std::vector<std::string> declaredOrder(std::span<const std::string> declared,
                                       std::span<const std::string> names) {
  std::unordered_set<std::string_view> present(names.begin(), names.end());
  std::unordered_set<std::string_view> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& d : declared) {
    // Presence is tested first, so a declared name that is absent never enters taken.
    if (present.contains(d) && taken.insert(d).second) out.push_back(d);
  }
  for (const std::string& n : names) {
    if (taken.insert(n).second) out.push_back(n);
  }
  return out;
}

Capture captureSource(std::string_view text, DeclOrder* order) {
  auto parsed = yaml::Parse(text);
  return captureDocument(parsed ? parsed->get() : nullptr, text, order);
}

Capture captureDocument(const yaml::Document* doc, std::string_view text, DeclOrder* order,
                        bool elements) {
  // Filled locally and moved out at the end, also when there is no root, so *order never keeps
  // entries from an earlier use.
  DeclOrder decl;
  Capture capture;
  const yaml::Node* root = doc != nullptr ? doc->root() : nullptr;
  if (root != nullptr) {
    decl.Taxonomy = mappingKeyOrder(root, "taxonomy");
    decl.PolicyTables = mappingKeyOrder(root, "policy_tables");
    const yaml::Node* machines = yaml::MergedGet(*root, "state_machines");
    if (machines != nullptr && machines->Resolve()->kind == yaml::Kind::kMapping) {
      for (const yaml::Pair& p : yaml::MergedPairs(*machines->Resolve())) {
        std::string name(p.key->Resolve()->value);
        // Added before the value is looked at: a machine whose value is no mapping keeps its place
        // in the order but gets no entry in States.
        decl.StateMachines.push_back(name);
        if (p.value->Resolve()->kind != yaml::Kind::kMapping) continue;
        if (auto states = mappingKeyOrder(p.value, "states")) {
          decl.States[name] = std::move(*states);
        }
      }
    }
    // Takes the tree as written, so keys brought in by a merge count for the order above but are
    // not visited here under the mapping that merges them.
    capture = walkSource(root, text, elements);
    capture.Source.ShrinkToFit();
  }
  if (order != nullptr) *order = std::move(decl);
  return capture;
}

}  // namespace fen::load

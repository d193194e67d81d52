// Places in a scenario, named two ways.
//
// A ConfigPath names an element by its structure (entity type, state, event, field,
// reference slot, taxonomy, probability row, action) and carries a display text for
// people. Its Key() is the join key between the code that reports a problem about an
// element, the SourceMap captured from the YAML text, and the scenario view:
//
//   ConfigPath p = MachinePath("order").State("open").Event("ship").Action(0);
//   p.Key();      // sm=order|state=open|event=ship|action=0
//   p.String();   // machine "order".open.ship.action[0]
//   source_map.Lookup(p);   // position of the longest known prefix of p
//
// An Element, with its Crumb ancestry and DetailField rows, describes what stands at one
// place of the YAML text; an Index holds a document's elements in document order and finds
// the one under a cursor.
//
// Everything here is a value that nothing changes once built; any number of threads may
// read it. A SourceMap is written only while one compile captures its source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fen::json {
class Writer;
}

namespace fen::provenance {

// A place in the YAML text. Line and Col count from 1; the column counts characters (code
// points), not bytes. Line 0 means unknown; the zero Position is the unknown position.
struct Position {
  int Line = 0;
  int Col = 0;

  bool Known() const { return Line > 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// Writes {"line":L,"col":C}; both keys are always written.
void WritePositionJSON(json::Writer& w, const Position& pos);

// The kind of one path segment.
enum class segKind : uint8_t {
  kMachine = 0,    // "sm": an entity type
  kState = 1,      // "state"
  kEvent = 2,      // "event"
  kField = 3,      // "field"
  kReference = 4,  // "reference": a reference slot
  kTaxonomy = 5,   // "taxonomy"
  kProbRow = 6,    // "probrow": a probability row, by position
  kAction = 7,     // "action": an action, by position
};

// The text form of a segment kind; "?" for any value outside the table.
std::string_view SegKindText(segKind kind);

// One segment: its kind and the element's name (for probability rows and actions, the
// position written in decimal).
struct pathSeg {
  segKind kind = segKind::kMachine;
  std::string name;

  friend bool operator==(const pathSeg&, const pathSeg&) = default;
};

// The structured name of a scenario element, outermost segment first, with a display
// text. Builders return a new path and leave the receiver as it was, so one path can be
// extended in several directions. The zero path has no segments, an empty key and an
// empty display.
class ConfigPath {
 public:
  ConfigPath() = default;

  // Appends state=name; display + "." + name.
  ConfigPath State(std::string_view name) const;
  // Appends event=name; display + "." + name.
  ConfigPath Event(std::string_view name) const;
  // Appends field=name; the display becomes `display` (the old one is discarded).
  ConfigPath Field(std::string_view name, std::string_view display) const;
  // Appends reference=name; the display becomes `display`.
  ConfigPath Reference(std::string_view name, std::string_view display) const;
  // Appends probrow=i; display + ".probabilities[i]".
  ConfigPath ProbRow(int64_t i) const;
  // Appends action=i; display + ".action[i]".
  ConfigPath Action(int64_t i) const;
  // Keeps the segments (and so the key); the display becomes `display`.
  ConfigPath Detail(std::string_view display) const;

  // The display text. A path formatted with %s or %v prints this.
  const std::string& String() const { return display_; }
  // The key text: each segment as kind "=" name, joined by "|"; empty for the zero path.
  // Nothing is escaped, so keys are only meaningful compared whole.
  std::string Key() const;
  // Appends Key() to *out.
  void AppendKey(std::string* out) const;

  std::span<const pathSeg> segs() const { return segs_; }
  bool empty() const { return segs_.empty(); }

  friend bool operator==(const ConfigPath&, const ConfigPath&) = default;

 private:
  friend ConfigPath MachinePath(std::string_view name);
  friend ConfigPath TaxonomyPath(std::string_view name);
  ConfigPath Append(segKind kind, std::string name, std::string display) const;

  std::vector<pathSeg> segs_;
  std::string display_;
};

// Starts a path at entity type `name`: key sm=name, display "machine %q".
ConfigPath MachinePath(std::string_view name);
// Starts a path at taxonomy `name`: key taxonomy=name, display "taxonomy %q".
ConfigPath TaxonomyPath(std::string_view name);

// From path keys to positions in the text. Filled by one source capture, read-only after.
// Held flat, since a scenario has an entry for every element: the keys' text in one buffer,
// an entry per key (its place in the buffer and its position), and an open-addressed table
// of entry numbers.
class SourceMap {
 public:
  // Records `pos` under `key`, replacing an earlier entry under the same key.
  void Record(std::string_view key, Position pos);
  void Record(const ConfigPath& path, Position pos) { Record(path.Key(), pos); }

  // The position recorded under exactly `key`, or nullptr. The pointer is good until the
  // next Record.
  const Position* Find(std::string_view key) const;

  // The position of the longest leading run of path's segments whose key is recorded,
  // trying all segments first and dropping one at a time down to the first alone. The
  // unknown position when none is recorded or the path is empty (the empty key is never
  // looked up).
  Position Lookup(const ConfigPath& path) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Gives back the spare capacity growth left, once filling is done.
  void ShrinkToFit();

 private:
  struct Entry {
    size_t offset;    // of the key in keys_
    uint32_t length;  // of the key
    Position pos;
  };
  std::string_view KeyOf(const Entry& e) const { return {keys_.data() + e.offset, e.length}; }
  // The slot holding key's entry, or the empty slot where it would go.
  size_t SlotOf(std::string_view key) const;
  void Rehash(size_t slots);

  std::string keys_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry number + 1; 0 marks an empty slot; a power of two
};

// The kind of an element: a concept word of the source capture ("machine", "state",
// "event", "action", "probability_row", ...) or, where none applies, a YAML key as written.
using Concept = std::string;

inline constexpr std::string_view kConceptMachine = "machine";
inline constexpr std::string_view kConceptState = "state";
inline constexpr std::string_view kConceptEvent = "event";

// One step of an element's ancestry.
struct Crumb {
  provenance::Concept Concept;
  std::string Name;    // may be empty
  int64_t Index = -1;  // position in its list for numbered list items; -1 otherwise

  friend bool operator==(const Crumb&, const Crumb&) = default;
};

// One row of the flattened content of a leaf element's value.
struct DetailField {
  std::string Key;  // mapping key; empty for list items and plain values
  std::string Value;  // scalar as written; "[…]" list; "{…}" mapping; "… N more" for cut-off items
  int64_t Depth = 0;      // nesting below the element, from 0
  int64_t Index = -1;     // position of a list item; -1 for mapping rows, plain values, cut-off row
  int64_t KeyByte = 0;    // byte offset of the key (of the item or value itself when keyless)
  int64_t ValueByte = 0;  // byte offset of the value

  friend bool operator==(const DetailField&, const DetailField&) = default;
};

// What ResolveDetail found: the element's rows, the active row's position among them, and
// whether there are any rows. Rows points into the element.
struct DetailHit {
  std::span<const DetailField> Rows;
  int64_t Active = 0;
  bool Found = false;
};

// What stands at one place of the YAML text.
struct Element {
  provenance::Position Pos;  // where the element's key or list item begins
  provenance::Concept Concept;
  std::string Name;                 // empty for unnamed list items
  int64_t Index = -1;               // position in its list for numbered list items; -1 otherwise
  std::vector<Crumb> Path;          // root down to and including this element
  std::vector<DetailField> Detail;  // rows of the value; leaf elements only

  // The name of the nearest crumb (from the element itself outward) whose concept is
  // "machine", "state" or "event"; empty when there is none.
  std::string_view Machine() const;
  std::string_view State() const;
  std::string_view Event() const;

  // The detail row under byte offset `byte`: the row whose key or value offset is the
  // greatest at or before `byte` (ties go to the later row; row 0 when none lies at or
  // before it). No rows: {{}, 0, false}.
  DetailHit ResolveDetail(int64_t byte) const;

  friend bool operator==(const Element&, const Element&) = default;
};

// The elements of one document in document order, each ahead of the elements inside it.
class Index {
 public:
  Index() = default;
  explicit Index(std::vector<Element> elements) : elements_(std::move(elements)) {}

  void Add(Element e) { elements_.push_back(std::move(e)); }
  std::span<const Element> Elements() const { return elements_; }
  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  const Element& operator[](size_t i) const { return elements_[i]; }
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }

  // The element with the greatest position at or before (line, col), compared line first;
  // among elements at one position the first in document order (the outermost) wins.
  // nullptr when every element lies after the cursor. The pointer lives as long as this
  // Index is unchanged.
  const Element* Resolve(int line, int col) const;

 private:
  std::vector<Element> elements_;
};

}  // namespace fen::provenance

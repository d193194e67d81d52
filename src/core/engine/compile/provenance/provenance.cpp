/*
 * Builds structured paths to scenario elements, turns them into text keys, and maps those keys or
 * a cursor back to places in the source text. Each path builder goes through Append or copies the
 * path, and AppendKey writes the key that SourceMap stores and Lookup shortens segment by segment.
 * SourceMap keeps key text, entries and hash slots in three containers that refer to each other by
 * offset and number, so they must be updated together. The Element and Index functions are plain
 * scans over data filled in beforehand.
 */
#include "core/engine/compile/provenance/provenance.h"

#include <algorithm>
#include <functional>
#include <string>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::provenance {

void WritePositionJSON(json::Writer& w, const Position& pos) {
  w.BeginObject();
  w.Key("line").Int(pos.Line);
  w.Key("col").Int(pos.Col);
  w.EndObject();
}

// These texts are part of every key, and Lookup also uses their lengths. The switch has no
// default, so compilers that check enum switches can report a kind without a text.
std::string_view SegKindText(segKind kind) {
  switch (kind) {
    case segKind::kMachine:
      return "sm";
    case segKind::kState:
      return "state";
    case segKind::kEvent:
      return "event";
    case segKind::kField:
      return "field";
    case segKind::kReference:
      return "reference";
    case segKind::kTaxonomy:
      return "taxonomy";
    case segKind::kProbRow:
      return "probrow";
    case segKind::kAction:
      return "action";
  }
  return "?";
}

// --- ConfigPath ---

ConfigPath ConfigPath::Append(segKind kind, std::string name, std::string display) const {
  // Reserves for the extra segment first, so the copy and the push need one allocation. The old
  // display is not carried over; callers that extend it pass the full new text.
  ConfigPath out;
  out.segs_.reserve(segs_.size() + 1);
  out.segs_.assign(segs_.begin(), segs_.end());
  out.segs_.push_back(pathSeg{kind, std::move(name)});
  out.display_ = std::move(display);
  return out;
}

ConfigPath MachinePath(std::string_view name) {
  return ConfigPath().Append(segKind::kMachine, std::string(name), Sprintf("machine %q", name));
}

ConfigPath TaxonomyPath(std::string_view name) {
  return ConfigPath().Append(segKind::kTaxonomy, std::string(name), Sprintf("taxonomy %q", name));
}

// The name joins the display unquoted, unlike the first segment's name.
ConfigPath ConfigPath::State(std::string_view name) const {
  std::string display = display_;
  display += '.';
  display += name;
  return Append(segKind::kState, std::string(name), std::move(display));
}

ConfigPath ConfigPath::Event(std::string_view name) const {
  std::string display = display_;
  display += '.';
  display += name;
  return Append(segKind::kEvent, std::string(name), std::move(display));
}

ConfigPath ConfigPath::Field(std::string_view name, std::string_view display) const {
  return Append(segKind::kField, std::string(name), std::string(display));
}

ConfigPath ConfigPath::Reference(std::string_view name, std::string_view display) const {
  return Append(segKind::kReference, std::string(name), std::string(display));
}

ConfigPath ConfigPath::ProbRow(int64_t i) const {
  return Append(segKind::kProbRow, Itoa(i), display_ + Sprintf(".probabilities[%d]", i));
}

ConfigPath ConfigPath::Action(int64_t i) const {
  return Append(segKind::kAction, Itoa(i), display_ + Sprintf(".action[%d]", i));
}

ConfigPath ConfigPath::Detail(std::string_view display) const {
  ConfigPath out = *this;
  out.display_ = std::string(display);
  return out;
}

// Lookup subtracts segment lengths according to this exact layout, so the two must change
// together.
void ConfigPath::AppendKey(std::string* out) const {
  for (size_t i = 0; i < segs_.size(); ++i) {
    if (i > 0) out->push_back('|');
    out->append(SegKindText(segs_[i].kind));
    out->push_back('=');
    out->append(segs_[i].name);
  }
}

std::string ConfigPath::Key() const {
  std::string out;
  AppendKey(&out);
  return out;
}

// --- SourceMap ---

size_t SourceMap::SlotOf(std::string_view key) const {
  // The size is a power of two, so masking equals taking the remainder. The table must not be
  // empty, or the mask would wrap around; Record grows it first and Find returns early.
  const size_t mask = slots_.size() - 1;
  // Collisions move on to the next slot and wrap at the end: with 16 slots, 15 is followed by 0.
  // The search ends because at least half the slots are empty.
  size_t i = std::hash<std::string_view>{}(key) & mask;
  while (slots_[i] != 0 && KeyOf(entries_[slots_[i] - 1]) != key) i = (i + 1) & mask;
  return i;
}

void SourceMap::Rehash(size_t slots) {
  // Only the slot table is rebuilt; entries and key text stay where they are. Keys are unique, so
  // each search below ends at an empty slot.
  slots_.assign(slots, 0);
  for (size_t e = 0; e < entries_.size(); ++e) {
    slots_[SlotOf(KeyOf(entries_[e]))] = static_cast<uint32_t>(e + 1);
  }
}

void SourceMap::Record(std::string_view key, Position pos) {
  // Keys are a few names of one document (bounded by its size limit) and entries are fewer
  // than its nodes, so both fit 32 bits. At most half the slots are in use.
  if ((entries_.size() + 1) * 2 > slots_.size()) Rehash(std::max<size_t>(16, slots_.size() * 2));
  // Searched only after any growth, since a new table size moves keys to other slots. The first
  // table has 16 slots and holds 8 keys; the ninth makes it 32.
  const size_t slot = SlotOf(key);
  // A known key gets only a new position; its text is not stored again.
  if (slots_[slot] != 0) {
    entries_[slots_[slot] - 1].pos = pos;
    return;
  }
  // The offset is the buffer's length before the key is appended, so this must come before the
  // append.
  entries_.push_back(Entry{keys_.size(), static_cast<uint32_t>(key.size()), pos});
  keys_.append(key);
  // After the push the size is the new entry's number plus one, which is the form slots hold.
  slots_[slot] = static_cast<uint32_t>(entries_.size());
}

const Position* SourceMap::Find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const uint32_t at = slots_[SlotOf(key)];
  return at == 0 ? nullptr : &entries_[at - 1].pos;
}

// The slot table is left alone because its size decides where each key is found. Entries may move,
// so pointers from Find should not be kept across this call.
void SourceMap::ShrinkToFit() {
  keys_.shrink_to_fit();
  entries_.shrink_to_fit();
}

Position SourceMap::Lookup(const ConfigPath& path) const {
  std::span<const pathSeg> segs = path.segs();
  if (segs.empty() || entries_.empty()) return Position{};
  // Built once; the shorter prefixes tried below are views of its front.
  std::string key = path.Key();
  // Prefixes are cut by length, never by searching for "|": names may contain it.
  size_t len = key.size();
  for (size_t n = segs.size(); n > 0; --n) {
    if (const Position* pos = Find(std::string_view(key.data(), len))) return *pos;
    const pathSeg& last = segs[n - 1];
    // Kind, equals sign and name. For "sm=a|state=b", 12 characters long, the last segment takes 7
    // and its separator 1, leaving the 4 of "sm=a". The first segment has no separator, so the
    // length ends at 0.
    size_t seg_len = SegKindText(last.kind).size() + 1 + last.name.size();
    len -= seg_len + (n > 1 ? 1 : 0);
  }
  return Position{};
}

// --- Element ---

namespace {

// Walks from the innermost crumb outward. The result is a view into the crumb's name and is valid
// only as long as that crumb is.
std::string_view NearestCrumb(const std::vector<Crumb>& path, std::string_view concept_word) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (it->Concept == concept_word) return it->Name;
  }
  return {};
}

}  // namespace

std::string_view Element::Machine() const { return NearestCrumb(Path, kConceptMachine); }
std::string_view Element::State() const { return NearestCrumb(Path, kConceptState); }
std::string_view Element::Event() const { return NearestCrumb(Path, kConceptEvent); }

DetailHit Element::ResolveDetail(int64_t byte) const {
  if (Detail.empty()) return DetailHit{};
  int64_t best = -1;
  int64_t active = 0;
  for (size_t i = 0; i < Detail.size(); ++i) {
    for (int64_t offset : {Detail[i].KeyByte, Detail[i].ValueByte}) {
      // The best offset only rises, so the rows need not be sorted by offset. Accepting an equal
      // offset lets a later row win: with values at 29 in rows 2 and 3, byte 29 gives row 3.
      if (offset <= byte && offset >= best) {
        best = offset;
        active = static_cast<int64_t>(i);
      }
    }
  }
  return DetailHit{Detail, active, true};
}

// --- Index ---

const Element* Index::Resolve(int line, int col) const {
  const Element* best = nullptr;
  for (const Element& e : elements_) {
    const Position& p = e.Pos;
    // The column matters only on the cursor's own line: for a cursor at 6:2, an element at 5:9
    // qualifies and one at 6:13 does not.
    bool at_or_before = p.Line < line || (p.Line == line && p.Col <= col);
    if (!at_or_before) continue;
    if (best == nullptr || p.Line > best->Pos.Line ||
        (p.Line == best->Pos.Line && p.Col > best->Pos.Col)) {
      // Reached only for a strictly greater position, so of several elements at one place the
      // first is kept.
      best = &e;
    }
  }
  return best;
}

}  // namespace fen::provenance

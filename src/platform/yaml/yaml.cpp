#include "platform/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::yaml {

// ---------------------------------------------------------------------------------------------
// Kinds, nodes, documents.

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kDocument:
      return "document";
    case Kind::kSequence:
      return "sequence";
    case Kind::kMapping:
      return "mapping";
    case Kind::kScalar:
      return "scalar";
    case Kind::kAlias:
      return "alias";
    default:
      return "kind-" + std::to_string(static_cast<int>(kind));
  }
}

const Node* Node::Resolve() const {
  const Node* n = this;
  // Anchors sit on non-alias nodes, so one step suffices; the bound only guards odd trees
  // built by hand.
  for (int i = 0; i < 64 && n->alias() != nullptr; ++i) n = n->alias();
  return n;
}

const Node* Node::Get(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < content.size(); i += 2) {
    const Node* k = content[i];
    if (k->kind == Kind::kScalar && k->value == key) return content[i + 1];
  }
  return nullptr;
}

bool IsMergeKey(const Node& key) {
  return key.kind == Kind::kScalar && key.value == "<<" && key.tag == kMergeTag;
}

namespace {

std::string_view KeyTextOf(const Node* key) { return key->Resolve()->value; }

// Appends the pairs of mapping m whose keys are not taken yet, each merge key expanded where
// it stands. taken holds the keys decided before m is read (those that beat m's own); m's
// own keys are taken before its merges are read, so they win wherever the merge key stands.
void AppendMerged(const Node& m, std::unordered_set<std::string_view>* taken,
                  std::vector<Pair>* out, int depth, bool aliased) {
  std::unordered_set<std::string_view> own;  // m's keys still to be written
  for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
    const Node* k = m.content[i];
    if (IsMergeKey(*k)) continue;
    if (taken->insert(KeyTextOf(k)).second) own.insert(KeyTextOf(k));
  }
  for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
    const Node* k = m.content[i];
    const Node* v = m.content[i + 1];
    if (!IsMergeKey(*k)) {
      // The first pair of a key counts; a repeat is for the decoder to report.
      if (own.erase(KeyTextOf(k)) != 0) out->push_back(Pair{k, v, depth > 0, aliased});
      continue;
    }
    // Merges nest only through anchors, which cannot loop; the bound guards odd trees.
    if (depth >= 64) continue;
    const Node* target = v->Resolve();
    const bool via_alias = aliased || v->kind == Kind::kAlias;
    if (target->kind == Kind::kMapping) {
      AppendMerged(*target, taken, out, depth + 1, via_alias);
    } else if (target->kind == Kind::kSequence) {
      for (const Node* item : target->content) {
        const Node* source = item->Resolve();
        if (source->kind == Kind::kMapping) {
          AppendMerged(*source, taken, out, depth + 1, via_alias || item->kind == Kind::kAlias);
        }
      }
    }
  }
}

}  // namespace

std::vector<Pair> MergedPairs(const Node& mapping) {
  std::vector<Pair> out;
  if (mapping.kind != Kind::kMapping) return out;
  out.reserve(mapping.content.size() / 2);
  std::unordered_set<std::string_view> taken;
  AppendMerged(mapping, &taken, &out, 0, false);
  return out;
}

const Node* MergedGet(const Node& mapping, std::string_view key) {
  if (mapping.kind != Kind::kMapping) return nullptr;
  for (const Pair& p : MergedPairs(mapping)) {
    if (p.key->kind == Kind::kScalar && p.key->value == key) return p.value;
  }
  return nullptr;
}

// The arena: nodes and child lists in one run of blocks, text in another (so that short
// texts cost no alignment). Each new block of a run takes a sixteenth of what the run holds
// so far, from 4 KiB up to 1 MiB: the unused tail of the last block stays a small part of
// the whole, and a large tree still takes few blocks. A request above a quarter of the block
// size gets a block of its own, and a child list built in the parser's scratch storage may
// be adopted whole.
struct Document::Arena {
  static constexpr size_t kFirstBlock = 4096;
  static constexpr size_t kMaxBlock = size_t{1} << 20;
  static constexpr size_t kGrowthShare = 16;

  struct Run {
    std::byte* current = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    size_t total = 0;  // bytes of all the run's blocks
  };

  std::byte* NewBlock(Run* run, size_t bytes) {
    blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
    run->total += bytes;
    return blocks.back().get();
  }

  void* Allocate(Run* run, size_t bytes, size_t align) {
    size_t at = (run->used + align - 1) & ~(align - 1);
    if (run->current == nullptr || at + bytes > run->capacity) {
      const size_t size = std::clamp(run->total / kGrowthShare, kFirstBlock, kMaxBlock);
      if (bytes > size / 4) return NewBlock(run, bytes);
      run->current = NewBlock(run, size);
      run->capacity = size;
      at = 0;
    }
    run->used = at + bytes;
    return run->current + at;
  }
  void* Allocate(size_t bytes, size_t align) { return Allocate(&objects, bytes, align); }

  template <class T>
  T* New() {
    return new (Allocate(sizeof(T), alignof(T))) T();
  }

  std::string_view CopyText(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(Allocate(&texts, text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks;
  Run objects;
  Run texts;
  std::vector<std::vector<const Node*>> adopted;  // child lists kept in their own storage
  std::vector<std::pair<const Node*, std::string_view>> anchors;
};

static_assert(sizeof(Node) == 32, "a node is 32 bytes");
static_assert(sizeof(Text) == 12 && sizeof(NodeList) == 12, "a node's shared slot is 12 bytes");
static_assert(std::is_standard_layout_v<Text> && std::is_standard_layout_v<NodeList> &&
                  std::is_trivially_copyable_v<Text> && std::is_trivially_copyable_v<NodeList>,
              "value and content may each be read whichever was stored");
static_assert(std::is_trivially_destructible_v<Node>, "the arena runs no destructors");

Document::Document() : arena_(std::make_unique<Arena>()) {}
Document::~Document() = default;

std::string_view Document::AnchorOf(const Node* n) const {
  for (const auto& [node, name] : arena_->anchors) {
    if (node == n) return name;
  }
  return {};
}

std::string SyntaxError::Error() const {
  if (line > 0) return "yaml: line " + std::to_string(line) + ": " + problem;
  return "yaml: " + problem;
}

// ---------------------------------------------------------------------------------------------
// Resolution of plain scalars, following yaml.v3: a table of fixed words, then by the first
// character: numbers and timestamps for digits and signs, floats for a leading dot.

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether Go's strconv parsers accept the text (64-bit, no range error).
bool GoParsesUint(std::string_view s, int base) { return ParseUint(s, base, 64).has_value(); }
bool GoParsesInt(std::string_view s, int base) { return ParseInt(s, base, 64).has_value(); }
// Only decimal text reaches this: the callers never pass text that could be hexadecimal, an
// infinity or NaN. Overflow is a range error; underflow to zero or a denormal is not.
bool GoParsesDecimalFloat(std::string_view s) { return ParseFloat(s, 64).has_value(); }

// --- timestamps, as yaml.v3 accepts them through Go's time.Parse with the layouts
// "2006-1-2T15:4:5.999999999Z07:00", the same with a lower-case t,
// "2006-1-2 15:4:5.999999999" and "2006-1-2".

// One or two digits (Go's getnum with fixed=false).
bool TakeNum(std::string_view* s, int* out) {
  if (s->empty() || !IsDigit((*s)[0])) return false;
  if (s->size() >= 2 && IsDigit((*s)[1])) {
    *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
    s->remove_prefix(2);
  } else {
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
  }
  return true;
}

bool TakeChar(std::string_view* s, char c) {
  if (s->empty() || (*s)[0] != c) return false;
  s->remove_prefix(1);
  return true;
}

enum class TimeForm { kZoned, kZonedLowerT, kSpaced, kDate };

bool ParsesTimestampAs(std::string_view s, TimeForm form) {
  int year = 0;
  for (int i = 0; i < 4; ++i) year = year * 10 + (s[static_cast<size_t>(i)] - '0');
  s.remove_prefix(4);
  int month = 0, day = 0;
  if (!TakeChar(&s, '-') || !TakeNum(&s, &month) || month < 1 || month > 12) return false;
  if (!TakeChar(&s, '-') || !TakeNum(&s, &day)) return false;
  if (form != TimeForm::kDate) {
    if (form == TimeForm::kSpaced) {
      if (s.empty() || s[0] != ' ') return false;
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    } else if (!TakeChar(&s, form == TimeForm::kZoned ? 'T' : 't')) {
      return false;
    }
    int hour = 0, minute = 0, second = 0;
    if (!TakeNum(&s, &hour) || hour >= 24) return false;
    if (!TakeChar(&s, ':') || !TakeNum(&s, &minute) || minute >= 60) return false;
    if (!TakeChar(&s, ':') || !TakeNum(&s, &second) || second >= 60) return false;
    // Optional fraction: a dot or comma followed by at least one digit.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) s.remove_prefix(1);
    }
    if (form == TimeForm::kZoned || form == TimeForm::kZonedLowerT) {
      if (TakeChar(&s, 'Z')) {
        // UTC
      } else {
        if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
        if (!IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[4]) || !IsDigit(s[5])) return false;
        int zh = (s[1] - '0') * 10 + (s[2] - '0');
        int zm = (s[4] - '0') * 10 + (s[5] - '0');
        if (zh > 24 || zm > 60) return false;
        s.remove_prefix(6);
      }
    }
  }
  if (!s.empty()) return false;
  return day >= 1 && day <= timeutil::DaysIn(month, year);
}

bool IsTimestamp(std::string_view s) {
  // Quick check: every accepted form starts with four digits and a hyphen.
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  for (TimeForm f :
       {TimeForm::kZoned, TimeForm::kZonedLowerT, TimeForm::kSpaced, TimeForm::kDate}) {
    if (ParsesTimestampAs(s, f)) return true;
  }
  return false;
}

std::string_view FixedWordTag(std::string_view s) {
  struct Word {
    std::string_view text;
    std::string_view tag;
  };
  static constexpr Word kWords[] = {
      {"true", kBoolTag},  {"True", kBoolTag},  {"TRUE", kBoolTag}, {"false", kBoolTag},
      {"False", kBoolTag}, {"FALSE", kBoolTag}, {"", kNullTag},     {"~", kNullTag},
      {"null", kNullTag},  {"Null", kNullTag},  {"NULL", kNullTag},
  };
  for (const Word& w : kWords) {
    if (w.text == s) return w.tag;
  }
  if (SpecialFloat(s).has_value()) return kFloatTag;
  return {};
}

}  // namespace

bool IsYAMLStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> SpecialFloat(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
    if (body != ".inf" && body != ".Inf" && body != ".INF") return std::nullopt;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -kInf : kInf;
  if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

std::string CannotUnmarshalText(const Node& n, std::string_view tag, std::string_view into) {
  if (n.kind != Kind::kScalar && !n.tag.empty()) tag = n.tag;
  std::string value;
  if (tag != kSeqTag && tag != kMapTag) {
    std::string_view v = n.value;
    if (RuneCount(v) > 10) {
      size_t cut = 0;
      for (int runes = 0; runes < 7 && cut < v.size(); ++runes) {
        int size = 0;
        DecodeRune(v.substr(cut), &size);
        cut += static_cast<size_t>(size > 0 ? size : 1);
      }
      value = Sprintf(" `%s...`", v.substr(0, cut));
    } else {
      value = Sprintf(" `%s`", v);
    }
  }
  return Sprintf("line %d: cannot unmarshal %s%s into %s", n.line, tag, value, into);
}

std::string_view ResolvePlainTag(std::string_view in) {
  if (in == "<<") return kMergeTag;
  char hint = 'N';  // the empty text
  if (!in.empty()) {
    char c = in[0];
    if (c == '+' || c == '-') {
      hint = 'S';
    } else if (IsDigit(c)) {
      hint = 'D';
    } else if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) {
      hint = 'M';
    } else if (c == '.') {
      hint = '.';
    } else {
      return kStrTag;
    }
  }
  if (std::string_view fixed = FixedWordTag(in); !fixed.empty()) return fixed;
  switch (hint) {
    case '.':
      return GoParsesDecimalFloat(in) ? kFloatTag : kStrTag;
    case 'D':
    case 'S': {
      if (IsTimestamp(in)) return kTimestampTag;
      std::string plain;
      plain.reserve(in.size());
      for (char c : in) {
        if (c != '_') plain.push_back(c);
      }
      if (GoParsesInt(plain, 0) || GoParsesUint(plain, 0)) return kIntTag;
      if (IsYAMLStyleFloat(plain) && GoParsesDecimalFloat(plain)) return kFloatTag;
      std::string_view p = plain;
      if (p.starts_with("0b")) {
        if (GoParsesInt(p.substr(2), 2) || GoParsesUint(p.substr(2), 2)) return kIntTag;
      } else if (p.starts_with("-0b")) {
        if (GoParsesInt("-" + std::string(p.substr(3)), 2)) return kIntTag;
      }
      if (p.starts_with("0o")) {
        if (GoParsesInt(p.substr(2), 8) || GoParsesUint(p.substr(2), 8)) return kIntTag;
      } else if (p.starts_with("-0o")) {
        if (GoParsesInt("-" + std::string(p.substr(3)), 8)) return kIntTag;
      }
      return kStrTag;
    }
    default:  // 'M' and 'N': only the fixed words
      return kStrTag;
  }
}

// ---------------------------------------------------------------------------------------------
// The parser: libyaml events into a node tree.

namespace {

constexpr int64_t kSizeCap = int64_t{1} << 60;

int64_t AddCapped(int64_t a, int64_t b) { return a >= kSizeCap - b ? kSizeCap : a + b; }

Error SyntaxFail(int line, std::string problem) {
  return Error::Typed(SyntaxError{line, std::move(problem)});
}

// A text longer than a node holds.
Error TooLong(int line, std::string_view what, size_t bytes) {
  return SyntaxFail(line, std::string(what) + " of " + std::to_string(bytes) +
                              " bytes exceeds the limit of " +
                              std::to_string(node_slot::kMaxSize) + " bytes");
}

std::string ShortTagOf(std::string_view tag) {
  constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kLongPrefix)) return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

int LineOf(const yaml_mark_t& mark) {
  return mark.line >= static_cast<size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(mark.line) + 1;
}

int ColumnOf(const yaml_mark_t& mark) {
  return mark.column >= static_cast<size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(mark.column) + 1;
}

// The 1-based line at byte offset, counting line breaks as the YAML reader does: "\r\n",
// "\r", "\n", NEL, LS and PS. At the very end of a text that ends with a line break this is
// still the line before it.
int LineAtOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  int line = 1;
  for (size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    if (c == '\n') {
      len = 1;
    } else if (c == '\r') {
      len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      len = 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      len = 3;
    }
    if (len == 0) continue;
    i += len - 1;
    if (i + 1 < text.size() && line < std::numeric_limits<int>::max()) ++line;
  }
  return line;
}

class Builder {
 public:
  // view: scalars written verbatim point into text instead of being copied.
  Builder(Document::Arena* arena, std::string_view text, const Limits& limits, bool view)
      : arena_(arena), text_(text), limits_(limits), view_(view) {
    if (view_) StartOffsets();
  }

  Status Run();
  const Node* document() const { return document_; }
  int next_document_line() const { return next_document_line_; }

 private:
  struct Frame {
    Node* node;
    int64_t size;  // nodes an alias-expanding walk of this node visits so far
    size_t start;  // where its children begin in scratch_
    std::string_view anchor;  // declared on the node, if any
  };
  struct Anchor {
    const Node* node;
    int64_t size;
    bool open;  // its collection is still being read
  };

  Error ParserError(const yaml_parser_t& parser) const;
  Result<Node*> NewNode(Kind kind, const yaml_mark_t& mark);
  TagRef TagOf(std::string_view long_or_short);
  void Attach(Node* node, int64_t size);
  std::string_view DeclareAnchor(Node* node, const yaml_char_t* anchor, bool open);
  void PushFrame(Node* node, std::string_view anchor);
  Result<NodeList> TakeChildren(size_t start, const yaml_mark_t& mark);
  Status StartCollection(Kind kind, const yaml_event_t& event);
  Status EndCollection(const yaml_event_t& event);
  void StartOffsets();
  size_t ByteOffset(size_t index);
  Text ScalarText(const yaml_event_t& event);
  Status OnAlias(const yaml_event_t& event);
  Status OnScalar(const yaml_event_t& event);

  Document::Arena* arena_;
  std::string_view text_;
  const Limits& limits_;
  const bool view_;
  // Where the character index `index_` of libyaml's marks sits in text_ (`offset_`): texts
  // without a byte order mark have their first `ascii_` bytes one per character.
  size_t ascii_ = 0;
  size_t index_ = 0;
  size_t offset_ = 0;
  size_t start_offset_ = 0;
  std::vector<Frame> stack_;
  // The children of the open collections, one run after another.
  std::vector<const Node*> scratch_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, const std::string_view*> tags_;  // explicit tags held
  const Node* document_ = nullptr;
  int next_document_line_ = 0;
  int64_t node_count_ = 0;
  int64_t alias_visits_ = 0;
  int depth_ = 0;
};

Error Builder::ParserError(const yaml_parser_t& parser) const {
  std::string problem = parser.problem != nullptr ? parser.problem : "";
  if (problem.empty()) {
    problem = parser.error == YAML_MEMORY_ERROR ? "out of memory"
                                                : "unknown problem parsing YAML content";
  }
  // The context's mark when it has a line past the first, else the problem's mark (the
  // choice yaml.v3 makes); reader errors carry only a byte offset. Every message carries a
  // 1-based line, and never one past the text's last line (problems found at the end of the
  // input sit on the virtual line after it).
  int line = 1;
  if (parser.error == YAML_READER_ERROR) {
    line = LineAtOffset(text_, parser.problem_offset);
  } else if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
    if (parser.context != nullptr && parser.context_mark.line != 0) {
      line = LineOf(parser.context_mark);
    } else {
      line = LineOf(parser.problem_mark);
    }
    line = std::min(line, LineAtOffset(text_, text_.size()));
  }
  return SyntaxFail(line, std::move(problem));
}

Result<Node*> Builder::NewNode(Kind kind, const yaml_mark_t& mark) {
  if (++node_count_ > limits_.max_nodes) {
    return Fail(SyntaxFail(LineOf(mark),
                           "document exceeds " + std::to_string(limits_.max_nodes) + " nodes"));
  }
  Node* n = arena_->New<Node>();
  n->kind = kind;
  n->line = LineOf(mark);
  n->column = ColumnOf(mark);
  return n;
}

// The short form of a tag as a reference: one of the static constants, else a text the
// document holds once per distinct tag.
TagRef Builder::TagOf(std::string_view tag) {
  static constexpr const std::string_view* kKnown[] = {
      &kStrTag, &kIntTag, &kFloatTag,     &kBoolTag,  &kNullTag,
      &kSeqTag, &kMapTag, &kTimestampTag, &kMergeTag,
  };
  std::string short_tag = ShortTagOf(tag);
  for (const std::string_view* known : kKnown) {
    if (*known == short_tag) return TagRef(known);
  }
  auto it = tags_.find(short_tag);
  if (it == tags_.end()) {
    auto* held = arena_->New<std::string_view>();
    *held = arena_->CopyText(short_tag);
    it = tags_.emplace(std::move(short_tag), held).first;
  }
  return TagRef(it->second);
}

void Builder::Attach(Node* node, int64_t size) {
  if (stack_.empty()) return;
  Frame& parent = stack_.back();
  scratch_.push_back(node);
  parent.size = AddCapped(parent.size, size);
}

std::string_view Builder::DeclareAnchor(Node* node, const yaml_char_t* anchor, bool open) {
  if (anchor == nullptr) return {};
  std::string_view name = arena_->CopyText(reinterpret_cast<const char*>(anchor));
  arena_->anchors.emplace_back(node, name);
  // A later anchor of the same name replaces the earlier one for the aliases after it.
  anchors_[std::string(name)] = Anchor{node, 1, open};
  return name;
}

void Builder::PushFrame(Node* node, std::string_view anchor) {
  stack_.push_back(Frame{node, 1, scratch_.size(), anchor});
}

// Moves the children run that starts at `start` (the last one) into the document.
Result<NodeList> Builder::TakeChildren(size_t start, const yaml_mark_t& mark) {
  const size_t count = scratch_.size() - start;
  if (count == 0) return NodeList(nullptr, 0);
  if (count > node_slot::kMaxSize) {
    return Fail(SyntaxFail(LineOf(mark), "collection of " + std::to_string(count) +
                                             " items exceeds the limit of " +
                                             std::to_string(node_slot::kMaxSize) + " items"));
  }
  // A large run that is all the scratch holds is kept where it is, saving a copy as large.
  constexpr size_t kAdoptAt = 4096;
  if (start == 0 && count >= kAdoptAt) {
    arena_->adopted.push_back(std::move(scratch_));
    scratch_ = {};
    return NodeList(arena_->adopted.back().data(), count);
  }
  auto* block = static_cast<const Node**>(
      arena_->Allocate(count * sizeof(const Node*), alignof(const Node*)));
  std::memcpy(static_cast<void*>(block), scratch_.data() + start, count * sizeof(const Node*));
  scratch_.resize(start);
  return NodeList(block, count);
}

void Builder::StartOffsets() {
  // libyaml skips a UTF-8 byte order mark without counting it.
  if (text_.starts_with("\xEF\xBB\xBF")) {
    start_offset_ = offset_ = 3;
    return;
  }
  while (ascii_ < text_.size() && static_cast<unsigned char>(text_[ascii_]) < 0x80) ++ascii_;
}

// The byte offset in text_ of the character that a mark's index counts, for UTF-8 text.
// Marks come in text order, so the walk from the last one is short.
size_t Builder::ByteOffset(size_t index) {
  if (index < ascii_) return index;
  if (index < index_) {
    index_ = 0;
    offset_ = start_offset_;
  }
  while (index_ < index && offset_ < text_.size()) {
    ++offset_;
    while (offset_ < text_.size() && (static_cast<unsigned char>(text_[offset_]) & 0xC0) == 0x80) {
      ++offset_;
    }
    ++index_;
  }
  return offset_;
}

// The text of a scalar event: a view of text_ when the document may point into it and the
// scalar stands there byte for byte (after its opening quote if quoted), else a copy.
Text Builder::ScalarText(const yaml_event_t& event) {
  const auto& sc = event.data.scalar;
  const std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
  if (value.empty()) return Text();
  if (view_ && (sc.style == YAML_PLAIN_SCALAR_STYLE || sc.style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
                sc.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)) {
    size_t at = ByteOffset(event.start_mark.index);
    if (sc.style != YAML_PLAIN_SCALAR_STYLE) ++at;
    if (at <= text_.size() && text_.size() - at >= value.size() &&
        std::memcmp(text_.data() + at, value.data(), value.size()) == 0) {
      return Text(text_.data() + at, value.size());
    }
  }
  std::string_view copy = arena_->CopyText(value);
  return Text(copy.data(), copy.size());
}

Status Builder::OnScalar(const yaml_event_t& event) {
  const auto& sc = event.data.scalar;
  auto made = NewNode(Kind::kScalar, event.start_mark);
  if (!made) return Fail(made.error());
  Node* n = *made;
  if (sc.length > node_slot::kMaxSize) return Fail(TooLong(n->line, "scalar", sc.length));
  n->value = ScalarText(event);
  switch (sc.style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      n->style = kStyleSingleQuoted;
      break;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      n->style = kStyleDoubleQuoted;
      break;
    case YAML_LITERAL_SCALAR_STYLE:
      n->style = kStyleLiteral;
      break;
    case YAML_FOLDED_SCALAR_STYLE:
      n->style = kStyleFolded;
      break;
    default:
      n->style = kStylePlain;
      break;
  }
  std::string_view tag = sc.tag != nullptr ? reinterpret_cast<const char*>(sc.tag) : "";
  if (!tag.empty() && tag != "!") {
    n->tag = TagOf(tag);
    n->style |= kStyleTagged;
  } else if (n->style != kStylePlain) {
    n->tag = TagRef(&kStrTag);
  } else {
    n->tag = TagOf(ResolvePlainTag(n->value));
  }
  DeclareAnchor(n, sc.anchor, false);
  Attach(n, 1);
  return Ok();
}

Status Builder::StartCollection(Kind kind, const yaml_event_t& event) {
  const yaml_char_t* anchor;
  const yaml_char_t* tag_chars;
  bool flow;
  if (kind == Kind::kSequence) {
    anchor = event.data.sequence_start.anchor;
    tag_chars = event.data.sequence_start.tag;
    flow = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
  } else {
    anchor = event.data.mapping_start.anchor;
    tag_chars = event.data.mapping_start.tag;
    flow = event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
  }
  if (depth_ >= limits_.max_depth) {
    return Fail(SyntaxFail(LineOf(event.start_mark),
                           "exceeded max depth of " + std::to_string(limits_.max_depth)));
  }
  auto made = NewNode(kind, event.start_mark);
  if (!made) return Fail(made.error());
  Node* n = *made;
  std::string_view tag = tag_chars != nullptr ? reinterpret_cast<const char*>(tag_chars) : "";
  if (!tag.empty() && tag != "!") {
    n->tag = TagOf(tag);
    n->style |= kStyleTagged;
  } else {
    n->tag = TagRef(kind == Kind::kSequence ? &kSeqTag : &kMapTag);
  }
  if (flow) n->style |= kStyleFlow;
  std::string_view name = DeclareAnchor(n, anchor, true);
  ++depth_;
  PushFrame(n, name);
  return Ok();
}

Status Builder::EndCollection(const yaml_event_t& event) {
  Frame f = stack_.back();
  stack_.pop_back();
  --depth_;
  auto children = TakeChildren(f.start, event.start_mark);
  if (!children) return Fail(children.error());
  f.node->content = *children;
  if (!f.anchor.empty()) {
    auto it = anchors_.find(std::string(f.anchor));
    if (it != anchors_.end() && it->second.node == f.node) {
      it->second.size = f.size;
      it->second.open = false;
    }
  }
  Attach(f.node, f.size);
  return Ok();
}

Status Builder::OnAlias(const yaml_event_t& event) {
  std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
  const int line = LineOf(event.start_mark);
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    return Fail(SyntaxFail(line, "unknown anchor '" + name + "' referenced"));
  }
  const Anchor& target = it->second;
  if (target.open) return Fail(SyntaxFail(line, "anchor '" + name + "' value contains itself"));
  // A decoder that expands aliases visits the whole target subtree, with the aliases inside
  // it expanded as well; the memoised size counts exactly that.
  alias_visits_ = AddCapped(alias_visits_, target.size);
  if (alias_visits_ > limits_.max_alias_expansion) {
    return Fail(SyntaxFail(line, "document contains excessive aliasing"));
  }
  auto made = NewNode(Kind::kAlias, event.start_mark);
  if (!made) return Fail(made.error());
  Node* n = *made;
  if (name.size() > node_slot::kMaxSize) return Fail(TooLong(line, "anchor name", name.size()));
  // The target, then the name (see Node::alias).
  auto* block = static_cast<char*>(
      arena_->Allocate(sizeof(const Node*) + name.size(), alignof(const Node*)));
  std::memcpy(block, static_cast<const void*>(&target.node), sizeof(const Node*));
  std::memcpy(block + sizeof(const Node*), name.data(), name.size());
  n->value = Text(block + sizeof(const Node*), name.size());
  n->tag = target.node->tag;
  Attach(n, AddCapped(1, target.size));
  return Ok();
}

Status Builder::Run() {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Fail(SyntaxFail(0, "out of memory"));
  struct ParserGuard {
    yaml_parser_t* p;
    ~ParserGuard() { yaml_parser_delete(p); }
  } parser_guard{&parser};
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* input =
      text_.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text_.data());
  yaml_parser_set_input_string(&parser, input, text_.size());

  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return Fail(ParserError(parser));
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } event_guard{&event};

    switch (event.type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return Ok();  // no document at all
      case YAML_DOCUMENT_START_EVENT: {
        auto made = NewNode(Kind::kDocument, event.start_mark);
        if (!made) return Fail(made.error());
        PushFrame(*made, {});
        break;
      }
      case YAML_DOCUMENT_END_EVENT: {
        // Only the first document is read.
        Frame f = stack_.back();
        auto children = TakeChildren(f.start, event.start_mark);
        if (!children) return Fail(children.error());
        f.node->content = *children;
        document_ = f.node;
        stack_.clear();
        // Only whether another document follows, and where it starts, is read of the rest:
        // its start, or (text that cannot start one, as after "...") where that text stands.
        yaml_event_t after;
        if (yaml_parser_parse(&parser, &after) != 0) {
          if (after.type == YAML_DOCUMENT_START_EVENT) {
            next_document_line_ = LineOf(after.start_mark);
          }
          yaml_event_delete(&after);
        } else {
          next_document_line_ = LineOf(parser.problem_mark);
        }
        return Ok();
      }
      case YAML_SCALAR_EVENT:
        if (auto st = OnScalar(event); !st) return st;
        break;
      case YAML_ALIAS_EVENT:
        if (auto st = OnAlias(event); !st) return st;
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (auto st = StartCollection(Kind::kSequence, event); !st) return st;
        break;
      case YAML_MAPPING_START_EVENT:
        if (auto st = StartCollection(Kind::kMapping, event); !st) return st;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (auto st = EndCollection(event); !st) return st;
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<std::shared_ptr<const Document>> Document::Build(std::string_view text,
                                                        const Limits& limits, bool view) {
  if (static_cast<int64_t>(text.size()) > limits.max_document_bytes) {
    return Fail(SyntaxFail(0, "document of " + std::to_string(text.size()) +
                                  " bytes exceeds the limit of " +
                                  std::to_string(limits.max_document_bytes) + " bytes"));
  }
  auto doc = std::make_shared<Document>();
  Builder builder(doc->arena_.get(), text, limits, view);
  if (auto st = builder.Run(); !st) return Fail(st.error());
  doc->document_ = builder.document();
  doc->next_document_line_ = builder.next_document_line();
  return std::shared_ptr<const Document>(std::move(doc));
}

Result<std::shared_ptr<const Document>> Parse(std::string_view text, const Limits& limits) {
  return Document::Build(text, limits, false);
}

Result<std::shared_ptr<const Document>> ParseView(std::string_view text, const Limits& limits) {
  return Document::Build(text, limits, true);
}

}  // namespace fen::yaml

// A YAML node tree over libyaml: the first document of a text, with kinds, resolved short
// tags, styles, anchors and alias targets, and 1-based lines and character columns.
//
// Plain scalars resolve by the YAML 1.2 core schema as Go's yaml.v3 resolves them (null ~ Null
// NULL and empty; true / false in three casings; decimal, 0x hex, 0o and leading-0 octal and
// 0b binary integers, underscores allowed; floats including .inf and .nan; dates and times
// as !!timestamp; "<<" as !!merge); quoted and block scalars are always !!str. Parse failures
// read "yaml: line N: <problem>" (a SyntaxError record); an alias to an unknown anchor reads
// "yaml: unknown anchor 'x' referenced". Budgets (nesting depth, alias expansion, node count,
// document size) turn hostile input into such errors quickly and in bounded memory; a scalar
// or anchor name holds at most 2 GiB - 1 bytes and a collection at most 2^31 - 1 items.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::yaml {

enum class Kind : uint8_t {
  kNone = 0,
  kDocument = 1,
  kSequence = 2,
  kMapping = 4,
  kScalar = 8,
  kAlias = 16,
};

// Style bits.
enum Style : int {
  kStylePlain = 0,
  kStyleTagged = 1,
  kStyleDoubleQuoted = 2,
  kStyleSingleQuoted = 4,
  kStyleLiteral = 8,
  kStyleFolded = 16,
  kStyleFlow = 32,
};

inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kMergeTag = "!!merge";

// "document", "sequence", "mapping", "scalar", "alias", or "kind-%d" for any other value.
std::string KindName(Kind kind);

// The tag a plain scalar without an explicit tag resolves to, given its text: one of
// !!null, !!bool, !!int, !!float, !!timestamp, !!merge or !!str. The result is one of the
// constants above.
std::string_view ResolvePlainTag(std::string_view text);

// Whether text (underscores already removed) has the YAML float form
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?.
bool IsYAMLStyleFloat(std::string_view text);

// The value of the special float words: .inf, +.inf, -.inf and .nan, each in its three
// casings (.inf .Inf .INF); nothing for any other text.
std::optional<double> SpecialFloat(std::string_view text);

struct Node;

// A tag: a reference to one of the constants above or to a tag text the document holds.
class TagRef {
 public:
  constexpr TagRef() = default;
  constexpr explicit TagRef(const std::string_view* text) : text_(text) {}
  std::string_view view() const { return text_ == nullptr ? std::string_view() : *text_; }
  operator std::string_view() const { return view(); }  // NOLINT: reads as its text
  bool empty() const { return view().empty(); }
  size_t size() const { return view().size(); }
  friend bool operator==(TagRef a, std::string_view b) { return a.view() == b; }

 private:
  const std::string_view* text_ = nullptr;
};

// Text and NodeList share one 12-byte slot of a node (see Node): a pointer and a 32-bit
// word whose top bit tells a child list from a text. Each reads as empty where the slot
// holds the other, so value and content can both be read on every node.
namespace node_slot {
inline constexpr uint32_t kListBit = uint32_t{1} << 31;
// The longest text and the most children a node holds.
inline constexpr size_t kMaxSize = kListBit - 1;
}  // namespace node_slot

#pragma pack(push, 4)

// A node's text: a view of at most 2 GiB - 1 bytes, read like a std::string_view (to which
// it converts). It points into the document's storage, or into the parsed text for a
// document that ParseView made.
class Text {
 public:
  constexpr Text() = default;
  // size must not exceed node_slot::kMaxSize.
  Text(const char* data, size_t size) : p_(data), n_(static_cast<uint32_t>(size)) {}

  std::string_view view() const {
    return (n_ & node_slot::kListBit) != 0
               ? std::string_view()
               : std::string_view(static_cast<const char*>(p_), n_);
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as its text
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  char operator[](size_t i) const { return view()[i]; }
  char front() const { return view().front(); }
  char back() const { return view().back(); }
  std::string_view::const_iterator begin() const { return view().begin(); }
  std::string_view::const_iterator end() const { return view().end(); }
  std::string_view substr(size_t pos, size_t count = std::string_view::npos) const {
    return view().substr(pos, count);
  }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
    return a.view() <=> b.view();
  }

 private:
  const void* p_ = nullptr;
  uint32_t n_ = 0;
};

// The children of a node: a document's root, a sequence's items, or a mapping's keys and
// values alternately (k0 v0 k1 v1 ...). A view into the document's arena.
class NodeList {
 public:
  using iterator = const Node* const*;
  using const_iterator = iterator;

  constexpr NodeList() = default;
  // count must not exceed node_slot::kMaxSize.
  NodeList(const Node* const* items, size_t count)
      : p_(items), n_(static_cast<uint32_t>(count) | node_slot::kListBit) {}

  size_t size() const { return (n_ & node_slot::kListBit) != 0 ? n_ & ~node_slot::kListBit : 0; }
  bool empty() const { return size() == 0; }
  const Node* operator[](size_t i) const { return begin()[i]; }
  const Node* front() const { return (*this)[0]; }
  const Node* back() const { return (*this)[size() - 1]; }
  iterator begin() const {
    return (n_ & node_slot::kListBit) != 0 ? static_cast<iterator>(p_) : nullptr;
  }
  iterator end() const { return begin() + size(); }

 private:
  const void* p_ = nullptr;
  uint32_t n_ = 0;
};

#pragma pack(pop)

// A node of the tree: 32 bytes in the document's arena, no allocation of its own. Its text
// (value, tag) points into the document's storage (or the parsed text, see ParseView) or at
// the static tag constants above.
struct Node {
  // value and content share their storage: a scalar's content and a collection's value
  // read as empty. Both are standard-layout classes of the same two members, so either may
  // be read whichever was stored. An alias holds its anchor name as value and no content.
  union {
    Text value;        // scalar text; alias: the anchor name it refers to
    NodeList content;  // document: [root]; sequence: items; mapping: k0 v0 k1 v1
  };
  int line = 0;                 // 1-based
  int column = 0;               // 1-based, in characters
  Kind kind = Kind::kNone;
  uint8_t style = kStylePlain;
  TagRef tag;                   // resolved short tag ("!!str", ...) or an explicit local tag
                                // ("!x"); an alias carries its target's tag, a document none

  constexpr Node() : value() {}
  // kAlias: the anchored node; nullptr for every other node. The parser keeps the target
  // just before the alias's name.
  const Node* alias() const {
    if (kind != Kind::kAlias || value.data() == nullptr) return nullptr;
    const Node* target;
    std::memcpy(static_cast<void*>(&target), value.data() - sizeof(target), sizeof(target));
    return target;
  }
  // Go's yaml ShortTag: the resolved tag.
  std::string_view ShortTag() const { return tag; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  // A scalar resolving to !!null.
  bool IsNullScalar() const { return kind == Kind::kScalar && tag == kNullTag; }
  // The alias target followed until a non-alias node (this node when not an alias).
  const Node* Resolve() const;
  // Mapping lookup by key text (first scalar key with that text), giving the value node as
  // written (an alias stays an alias), or nullptr. nullptr when this node is not a mapping.
  // Keys that a merge brings in are not looked at (MergedPairs sees them).
  const Node* Get(std::string_view key) const;
};

// The key that merges other mappings into a mapping: the scalar "<<" resolving to !!merge
// (written plain, or tagged !!merge). A quoted "<<" is an ordinary key.
bool IsMergeKey(const Node& key);

struct Pair {
  const Node* key;
  const Node* value;     // as written: an alias stays an alias
  bool merged = false;   // brought in by a merge key (not written in the mapping itself)
  bool aliased = false;  // merged from a source reached through an alias
};

// The pairs of a mapping after merging, as a merging decoder sees them: each key text once,
// in written order, every merge key replaced where it stands by the pairs of its sources (a
// mapping, an alias of one, or a list of those in list order, each merged in turn) whose
// keys neither the mapping itself nor an earlier source has. A merge value of another shape
// brings nothing (the decoder reports it). Empty for a node that is no mapping (an alias is
// not followed). Allocates the result; the walk is bounded by the parser's alias budget.
std::vector<Pair> MergedPairs(const Node& mapping);

// The value of the first key with this text among MergedPairs(mapping), or nullptr.
const Node* MergedGet(const Node& mapping, std::string_view key);

struct Limits {
  int max_depth = 1000;                   // nesting of collections
  int64_t max_alias_expansion = 1000000;  // nodes reachable through aliases, counted with repeats
  int64_t max_document_bytes = 64 << 20;  // text size accepted
  int64_t max_nodes = 2000000;            // nodes in the tree (aliases count one each)
};

// The record inside a parse failure. line is 1-based, or 0 when the failure has no place
// (a text that is too large); alias failures carry the alias's line.
struct SyntaxError {
  int line = 0;
  std::string problem;  // "mapping values are not allowed in this context", ...

  // "yaml: line N: <problem>", or "yaml: <problem>" without a line.
  std::string Error() const;
};

// An owned tree. Nodes, child lists and scalar text live in one arena: a node costs its 32
// bytes and one child slot, and no heap allocation of its own. Nodes never move; pointers
// into the tree stay valid while the Document lives. A Document from Parse keeps no
// reference to the text it was parsed from; one from ParseView does (see there).
class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node (Kind::kDocument with the root as its only content), or nullptr for
  // an empty text (no document at all).
  const Node* document() const { return document_; }
  // The root node of the document, or nullptr.
  const Node* root() const {
    return document_ && !document_->content.empty() ? document_->content[0] : nullptr;
  }
  // The line at which a second document of the text starts (its "---"), 0 when the text holds
  // no more than one. The second document itself is not read.
  int NextDocumentLine() const { return next_document_line_; }
  // The anchor declared on n ("" when none).
  std::string_view AnchorOf(const Node* n) const;

  struct Arena;  // the parser's storage

 private:
  friend Result<std::shared_ptr<const Document>> Parse(std::string_view, const Limits&);
  friend Result<std::shared_ptr<const Document>> ParseView(std::string_view, const Limits&);
  // view: see ParseView.
  static Result<std::shared_ptr<const Document>> Build(std::string_view text,
                                                       const Limits& limits, bool view);
  std::unique_ptr<Arena> arena_;
  const Node* document_ = nullptr;
  int next_document_line_ = 0;
};

// The decoder's text for a node that does not fit its target type:
// "line N: cannot unmarshal !!tag `value` into type". A scalar's value is shown in back
// quotes, cut to 7 characters and "..." when it has more than 10; collections show none.
// `tag` is the tag to name (the node's own tag for collections).
std::string CannotUnmarshalText(const Node& n, std::string_view tag, std::string_view into);

// Parses the first document of text; later documents are not read (NextDocumentLine tells
// where the second starts). A text without any
// document (empty, or only comments) gives a Document whose document() is nullptr. Every
// failure is an error carrying a SyntaxError record. A syntax error's line is that of the
// problem's context when the parser names one past the first line (the enclosing simple
// key, quoted scalar or collection), else that of the problem itself, and never past the
// last line of the text.
Result<std::shared_ptr<const Document>> Parse(std::string_view text, const Limits& limits = {});

// Parse, except that the tree may point into text instead of copying it: the value of a
// scalar written verbatim (a plain scalar on one line, a quoted one without escapes or line
// folding) is a view of the text. The text must therefore outlive the Document and stay
// unchanged. Values, tags, styles, lines, columns, errors and limits are those of Parse.
Result<std::shared_ptr<const Document>> ParseView(std::string_view text,
                                                  const Limits& limits = {});

}  // namespace fen::yaml

// A YAML node tree over libyaml: the first document of a text, with kinds, resolved short
// tags, styles, anchors and alias targets, and 1-based lines and character columns.
//
// Plain scalars resolve by the YAML 1.2 core schema as Go's yaml.v3 resolves them (null ~ Null
// NULL and empty; true / false in three casings; decimal, 0x hex, 0o and leading-0 octal and
// 0b binary integers, underscores allowed; floats including .inf and .nan; dates and times
// as !!timestamp; "<<" as !!merge); quoted and block scalars are always !!str. Parse failures
// read "yaml: line N: <problem>" (a SyntaxError record); an alias to an unknown anchor reads
// "yaml: unknown anchor 'x' referenced". Budgets (nesting depth, alias expansion, node count,
// document size) turn hostile input into such errors quickly and in bounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::yaml {

enum class Kind : int {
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
// !!null, !!bool, !!int, !!float, !!timestamp, !!merge or !!str.
std::string_view ResolvePlainTag(std::string_view text);

struct Node {
  Kind kind = Kind::kNone;
  int style = kStylePlain;
  std::string tag;     // resolved short tag ("!!str", ...) or an explicit local tag ("!x");
                       // an alias carries its target's tag, a document none
  std::string value;   // scalar text; alias: the anchor name it refers to
  std::string anchor;  // anchor declared on this node, if any
  const Node* alias = nullptr;       // kAlias: the anchored node
  std::vector<const Node*> content;  // document: [root]; sequence: items; mapping: k0 v0 k1 v1
  int line = 0;                      // 1-based
  int column = 0;                    // 1-based, in characters

  // Go's yaml ShortTag: the resolved tag.
  const std::string& ShortTag() const { return tag; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  // A scalar resolving to !!null.
  bool IsNullScalar() const { return kind == Kind::kScalar && tag == kNullTag; }
  // The alias target followed until a non-alias node (this node when not an alias).
  const Node* Resolve() const;
  // Mapping lookup by key text (first scalar key with that text), giving the value node as
  // written (an alias stays an alias), or nullptr. nullptr when this node is not a mapping.
  const Node* Get(std::string_view key) const;
};

struct Limits {
  int max_depth = 1000;                   // nesting of collections
  int64_t max_alias_expansion = 1000000;  // nodes reachable through aliases, counted with repeats
  int64_t max_document_bytes = 64 << 20;  // text size accepted
  int64_t max_nodes = 2000000;            // nodes in the tree (aliases count one each)
};

// The record inside a parse failure. line is 1-based, or 0 when the failure has no place
// (an unknown anchor, excessive aliasing, a text that is too large).
struct SyntaxError {
  int line = 0;
  std::string problem;  // "mapping values are not allowed in this context", ...

  // "yaml: line N: <problem>", or "yaml: <problem>" without a line.
  std::string Error() const;
};

// An owned tree. Nodes never move; pointers into the tree stay valid while it lives.
class Document {
 public:
  // The document node (Kind::kDocument with the root as its only content), or nullptr for
  // an empty text (no document at all).
  const Node* document() const { return document_; }
  // The root node of the document, or nullptr.
  const Node* root() const {
    return document_ && !document_->content.empty() ? document_->content[0] : nullptr;
  }

  // Used by the parser.
  Node* NewNode();
  void set_document(const Node* d) { document_ = d; }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* document_ = nullptr;
};

// The decoder's text for a node that does not fit its target type:
// "line N: cannot unmarshal !!tag `value` into type". A scalar's value is shown in back
// quotes, cut to 7 characters and "..." when it has more than 10; collections show none.
// `tag` is the tag to name (the node's own tag for collections).
std::string CannotUnmarshalText(const Node& n, std::string_view tag, std::string_view into);

// Parses the first document of text; later documents are not read. A text without any
// document (empty, or only comments) gives a Document whose document() is nullptr. Every
// failure is an error carrying a SyntaxError record. A syntax error's line is that of the
// problem's context when the parser names one past the first line (the enclosing simple
// key, quoted scalar or collection), else that of the problem itself, and never past the
// last line of the text.
Result<std::shared_ptr<const Document>> Parse(std::string_view text, const Limits& limits = {});

}  // namespace fen::yaml

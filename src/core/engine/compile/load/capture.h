// Source capture: the loader's second reading of the scenario text, as a plain node tree.
// It records the authored order of named blocks (DeclOrder), the SourceMap from path keys
// to positions, and the element Index the editor features read. It never fails: text that
// does not parse yields an empty map and index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/compile/provenance/provenance.h"

namespace fen::yaml {
struct Node;
class Document;
}

namespace fen::load {

struct SchemaType;

// Scenario text held in memory, with the directory relative file names resolve against.
class SourceBuffer;
SourceBuffer NewSourceBuffer(std::string bytes, std::string dir);

// A byte offset into the text, from 0.
using ByteOffset = int64_t;

struct Cursor {
  provenance::Position Pos;
  ByteOffset Byte = 0;
};

class SourceBuffer {
 public:
  SourceBuffer() = default;
  const std::string& Bytes() const { return bytes_; }
  const std::string& Dir() const { return dir_; }
  // The cursor at `pos`, with its byte offset computed over this buffer's line starts.
  Cursor CursorAt(provenance::Position pos) const;

 private:
  friend SourceBuffer NewSourceBuffer(std::string bytes, std::string dir);
  std::string bytes_;
  std::string dir_;
  std::vector<ByteOffset> line_starts_;
};

// The authored order of the named blocks that are numbered in written order.
struct DeclOrder {
  std::optional<std::vector<std::string>> Taxonomy;
  std::vector<std::string> StateMachines;
  std::map<std::string, std::vector<std::string>> States;
  std::optional<std::vector<std::string>> PolicyTables;
};

// Every name of names exactly once: first the names of declared that occur in names, in
// declared order (each at its first occurrence), then the others in the order names gives
// them. Declared names missing from names are dropped. Allocates the result.
std::vector<std::string> declaredOrder(std::span<const std::string> declared,
                                       std::span<const std::string> names);
// declaredOrder against the keys of map m, in the map's own order (byte order for NameMap).
template <class M>
std::vector<std::string> declaredKeyOrder(std::span<const std::string> declared, const M& m) {
  std::vector<std::string> names;
  names.reserve(m.size());
  for (const auto& entry : m) names.push_back(entry.first);
  return declaredOrder(declared, names);
}

struct Capture {
  provenance::SourceMap Source;
  provenance::Index Elements;
};

// Parses text as a node tree and captures the source map and element index; fills *order.
Capture captureSource(std::string_view text, DeclOrder* order);
// The same over a tree already parsed from text (nullptr when it did not parse), so that a
// caller holding the tree does not parse the text again. Without `elements` the element
// index is left empty (a compile needs only the source map; the index is the editor's, and
// its crumbs cost more than the tree).
Capture captureDocument(const yaml::Document* doc, std::string_view text, DeclOrder* order,
                        bool elements = true);

// The byte offset of (line, column) in text, given the byte offset at which each line begins.
ByteOffset lineColToByte(std::string_view text, const std::vector<ByteOffset>& line_starts,
                         int line, int column);

// The byte offsets at which the lines of text begin (0, and after every line feed).
std::vector<ByteOffset> LineStarts(std::string_view text);

// The keys of the mapping value of `key` inside mapping `node`, after merging (each key the
// decoded value has, once, a merge key never), or std::nullopt when that value is missing or
// not a mapping. Aliases are followed.
std::optional<std::vector<std::string>> mappingKeyOrder(const yaml::Node* node,
                                                        std::string_view key);

// Walks the root node alongside the authoring schema (schema.h), from schema::RawConfig.
// Elements come in document order, each ahead of those inside it.
Capture walkSource(const yaml::Node* root, std::string_view text, bool elements = true);

// The concept word of the elements that stand for an authoring record type ("machine",
// "state", "field", ...), with optional wrappers looked through; empty for a type that has
// none (and for nullptr). A constant table.
std::string_view conceptByType(const SchemaType* type);

// Whether a value of this declared type can hold an element: a list, array or map whose
// element type reaches one, or a record one of whose fields does (a type reaches an element
// when it, or the element type of a list, array or map, has a concept or is a record that
// can hold one). Answers are remembered for the life of the process in one table that all
// captures share; safe to call from any thread.
bool canHoldElement(const SchemaType* type);

}  // namespace fen::load

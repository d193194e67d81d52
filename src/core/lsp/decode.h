// Decoding JSON parameters into the server's records, with the texts and leniency of the
// protocol's usual decoders: an absent key or a null value leaves the field as it was, keys
// match exactly or else in any ASCII letter case, unknown keys are ignored, and a value of the
// wrong kind fails with "json: cannot unmarshal KIND into Go struct field RECORD.PATH of type
// TYPE" (the first such failure is kept).
//
//   decoder d;
//   if (const json::Value* doc = d.object(root, "didOpenParams", "", "textDocument",
//                                         "lsp.textDocumentItem")) {
//     d.str(*doc, "textDocumentItem", "textDocument", "uri", &p.uri);
//     d.int32(*doc, "textDocumentItem", "textDocument", "version", &p.version);
//   }
//   if (d.err) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace fen::lsp {

// The member of obj named key: an exact match, else the first whose name equals it in ASCII
// letter case; nullptr when none.
const json::Value* member(const json::Value& obj, std::string_view key);

class decoder {
 public:
  // The first failure, nil while all went well.
  Error err;

  // Whether v, the whole parameter value, can hold the record goType: an object, or null (then
  // nothing is decoded: false without an error). Any other kind fails "json: cannot unmarshal
  // KIND into Go value of type GOTYPE".
  bool top(const json::Value& v, std::string_view goType);

  // The field key of obj (a record of type record, at path prefix) as one kind of value.
  // Absent or null: nothing changes and the result is false/nullptr without an error.
  bool str(const json::Value& obj, std::string_view record, std::string_view prefix,
           std::string_view key, std::string* out);
  bool integer(const json::Value& obj, std::string_view record, std::string_view prefix,
               std::string_view key, int bits, std::string_view goType, int64_t* out);
  bool int32(const json::Value& obj, std::string_view record, std::string_view prefix,
             std::string_view key, int32_t* out);
  bool int64(const json::Value& obj, std::string_view record, std::string_view prefix,
             std::string_view key, int64_t* out);
  bool boolean(const json::Value& obj, std::string_view record, std::string_view prefix,
               std::string_view key, bool* out);
  // A nested record (an object); nullptr when absent, null or of the wrong kind.
  const json::Value* object(const json::Value& obj, std::string_view record,
                            std::string_view prefix, std::string_view key, std::string_view goType);
  // A list; nullptr when absent, null or of the wrong kind.
  const json::Value* array(const json::Value& obj, std::string_view record, std::string_view prefix,
                           std::string_view key, std::string_view goType);
  // A list of texts.
  bool strings(const json::Value& obj, std::string_view record, std::string_view prefix,
               std::string_view key, std::vector<std::string>* out);
  // Whether an element of a list (or any value met on its own) is an object for goType, failing
  // as a field of record at path when it is another kind; null gives false without an error.
  bool element(const json::Value& v, std::string_view record, std::string_view path,
               std::string_view goType);

  // path prefix + "." + key (key alone for an empty prefix).
  static std::string join(std::string_view prefix, std::string_view key);

 private:
  void mismatch(const json::Value& v, std::string_view record, std::string_view path,
                std::string_view goType, bool literal = false);
};

// The kind word a decoder names for v: "string", "number", "bool", "array", "object".
std::string_view kindWord(const json::Value& v);

}  // namespace fen::lsp

// The language server's frame reader, fed arbitrary input: header blocks, lengths and bodies.
// Besides not crashing and never taking more than a frame's bounds, every message it decodes
// must encode again, and the encoding must decode to the same method and id. The input is
// also taken as a document text for the position conversions: every cursor lands inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/lsp/conn.h"
#include "core/lsp/position.h"
#include "core/lsp/server.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fen::lsp::memorySource src(input);
  fen::lsp::frameReader reader(&src);
  for (int frames = 0; frames < 64; ++frames) {
    fen::Result<fen::lsp::rpcMessage> m = reader.read();
    if (!m) break;
    m->JSONRPC = "2.0";
    fen::Result<std::string> encoded = fen::lsp::encodeMessage(*m);
    Check(encoded.has_value());
    fen::Result<fen::lsp::rpcMessage> again = fen::lsp::decodeMessage(*encoded);
    Check(again.has_value());
    Check(again->Method == m->Method && again->ID == m->ID);
  }

  const fen::lsp::Lines lines(input);
  for (std::string_view enc : {fen::lsp::kUTF16, fen::lsp::kUTF8}) {
    for (int64_t line : {int64_t{-1}, int64_t{0}, int64_t{1}, lines.count() - 1, lines.count()}) {
      for (int64_t ch : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{1000}}) {
        const fen::lsp::EngineCursor c = fen::lsp::engineCursor(lines, line, ch, enc);
        Check(c.byte >= 0 && c.byte <= static_cast<int64_t>(input.size()));
        Check(c.line >= 1 && c.line <= lines.count() && c.col >= 1);
        const fen::lsp::lspRange r = fen::lsp::rangeFor(lines, c.line, c.col, enc);
        Check(r.start.character <= r.end.character);
        std::string text(input);
        fen::lsp::applyRangedChange(&text, r, "x", enc);
        Check(text.size() <= input.size() + 1);
      }
    }
  }
  return 0;
}

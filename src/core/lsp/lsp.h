// The language server: JSON-RPC over a pair of file descriptors (the program's standard input
// and output), with diagnostics, hover, outline, definitions, completion and inlay hints for
// open scenario documents.
//
//   Status st = lsp::Serve(std::stop_token{}, STDIN_FILENO, STDOUT_FILENO);
//
// Serve reads and answers one message at a time in arrival order; validations run on threads
// of their own (at once after an open, 300 ms after the last change). It returns after
// "exit" or at the end of the input (success), on a frame it cannot read (that error), or
// when stop is requested before a read ("context canceled"). When it returns, every timer and
// validation it started has ended and nothing more is written.
#pragma once

#include <stop_token>

#include "platform/errors/errors.h"

namespace fen::lsp {

[[nodiscard]] Status Serve(std::stop_token stop, int in_fd, int out_fd);

}  // namespace fen::lsp

/*
 * Copies the argument vector into strings and returns fen::cli::Main's result as exit status.
 */
#include <string>
#include <vector>

#include "cmd/fen/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return fen::cli::Main(args, fen::cli::Streams{});
}

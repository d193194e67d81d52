#!/usr/bin/env bash
# Runs the bundled example scenario end to end with the given fen binary.
set -euo pipefail
fen=${1:?usage: run-example.sh path/to/fen}
cd "$(dirname "$0")/.."
# Our duckdb command, after any real one on the search path.
export PATH="$PATH:$PWD/tools"
out=build/example-out
mkdir -p "$out"
echo "+ fen version"
"$fen" version
echo "+ fen examples/shop/shop.yaml"
"$fen" -out "$out" examples/shop/shop.yaml
echo "+ fen -out $out -run 30 examples/shop/shop.yaml"
"$fen" -out "$out" -run 30 examples/shop/shop.yaml
echo "Experiment output is under $out"

# Front door. `make run` and `make test` do all set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
BENCHDIR := build/bench
FUZZDIR := build/fuzz
# Seconds each fuzz target runs; targets run side by side, FUZZ_PARALLEL at a time.
FUZZ_SECONDS ?= 180
FUZZ_PARALLEL ?= 4
FUZZ_FLAGS ?=

TSAN := build/tsan

.PHONY: deps build run test tsan bench fuzz clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target fen

run: build
	@bash scripts/run-example.sh $(RELEASE)/src/cmd/fen/fen

test: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFEN_SANITIZE=ON -DFEN_WERROR=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# The concurrency-bearing tests (store, engine, export writers, random and process seams, the
# experiment facade, the language server) under ThreadSanitizer. Add a test binary here when it
# runs threads.
TSAN_TESTS := store_archetype_test store_store_test store_concurrency_test store_sample_test \
  store_checkpoint_test platform_fakedata_test platform_random_test platform_process_test \
  arrowexport_test runtime_concurrency_test runtime_loop_test runtime_step_test \
  experiment_concurrency_test lsp_test \
  runtime_checkpoint_test experiment_checkpoint_test
TSAN_TESTS += platform_http_test lsp_dashboard_test
TSAN_PATTERN := ^($(subst $(eval) ,|,$(strip $(TSAN_TESTS))))$$

tsan: deps
	@cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
	@cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TESTS)
	@cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_PATTERN)'

bench: deps
	@cmake -S . -B $(BENCHDIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFEN_BENCH=ON >/dev/null
	@cmake --build $(BENCHDIR) -j $(JOBS)
	@bash scripts/run-bench.sh $(BENCHDIR)

fuzz:
	@bash scripts/deps.sh fuzz
	@cmake -S . -B $(FUZZDIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DFEN_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" >/dev/null
	@cmake --build $(FUZZDIR) -j $(JOBS) --target fuzz_targets
	@bash fuzz/run.sh $(FUZZDIR) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_FLAGS)

clean:
	rm -rf build

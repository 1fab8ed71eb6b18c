# make run      install what is missing, build, start the gateway with config/default.yaml
# make test     install what is missing, build, run every test (SANITIZE=1: ASan+UBSan build;
#               SANITIZE=thread: ThreadSanitizer build, not run by CI)
# make bench    build and run the benchmarks
# make fuzz     build the libFuzzer targets with clang (build-fuzz/) and run each for FUZZ_SECONDS
#               (default 600), FUZZ_PARALLEL (default 2) at a time; crash inputs stay in build-fuzz/crashes
# make fuzz-smoke  the same for 20 seconds each: what CI runs

SANITIZE ?= 0
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DQUORVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else ifeq ($(SANITIZE),thread)
BUILD ?= build-tsan
CMAKE_FLAGS += -DQUORVELL_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD ?= build
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=Release
endif

FUZZ_BUILD = build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_PARALLEL ?= 2
FUZZ_TARGETS = chat_request chat_response json_value config_yaml config_values sse_lines http1_head http2_head backend_answer

.PHONY: deps configure build run test bench fuzz-build fuzz fuzz-smoke clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/quorvell --config config/default.yaml

test: build
	@if [ -f tests/client/package.json ]; then $(MAKE) --no-print-directory client-deps; fi
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

client-deps:
	@cd tests/client && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; }

bench: BUILD = build-bench
bench: CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DQUORVELL_BENCH=ON
bench: export QUORVELL_BENCH_DEPS = 1
bench: build
	bench/run $(BUILD)

fuzz-build: export QUORVELL_FUZZ_DEPS = 1
fuzz-build:
	@scripts/install-deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -DQUORVELL_FUZZ=ON -DCMAKE_BUILD_TYPE=Fuzz >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=20

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

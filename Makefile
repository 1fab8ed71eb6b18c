# make run      install what is missing, build, start the gateway with config/default.yaml
# make test     install what is missing, build, run every test (SANITIZE=1: ASan+UBSan build)
# make bench    build and run the benchmarks

SANITIZE ?= 0
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DQUORVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD ?= build
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=Release
endif

.PHONY: deps configure build run test bench clean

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

clean:
	rm -rf build build-asan build-bench

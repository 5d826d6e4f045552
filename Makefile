# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
# Compile jobs: one per processor, as many as fit in memory (scripts/build-jobs).
JOBS ?= $(shell scripts/build-jobs)
# Test jobs for ctest: one per processor; the suite passes whatever the count.
TEST_JOBS ?= $(shell nproc 2>/dev/null || echo 1)
CMAKE_FLAGS ?=

.PHONY: run test build deps configure tools clean bench bench-run fuzz package screenshot

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/compress-server -binDir $(BUILD_DIR)/tools

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# The Debian package, built by CPack into $(BUILD_DIR)/ (its install rules
# and settings are in packaging/).
package: build
	cmake --build $(BUILD_DIR) --target package

# Benchmarks are outside the default build, so `make test` never compiles
# them: `make bench` builds them (into $(BUILD_DIR)/bench/), `make bench-run`
# also runs them all (bench/run-all, which reads ./build).
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

bench-run: bench
	scripts/install-deps --bench
	bench/run-all

clean:
	rm -rf $(BUILD_DIR)

# The README's picture of the page (docs/page.png), taken in headless
# Chromium with generated photos. Never part of `make test`, which changes
# no tracked file.
screenshot: build
	scripts/screenshot $(BUILD_DIR) docs/page.png

# libFuzzer targets (clang 14, ASan+UBSan) in their own build directory; runs
# each for SECONDS seconds on a copy of its seed corpus and prints executions
# and crashes per target. Never part of `make test`.
FUZZ_BUILD_DIR ?= build-fuzz
SECONDS ?= 60
fuzz:
	scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DAPP_FUZZ=ON -DAPP_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets
	fuzz/run $(FUZZ_BUILD_DIR) $(SECONDS)

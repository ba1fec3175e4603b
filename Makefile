# The two set-up commands: `make run` and `make test`. Both install missing packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-asan test-tsan package bench bench-micro fuzz fuzz-ci clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/vestibar -c config/default.yaml

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DVESTIBAR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

# Reports also go to files: a server a test starts and stops may print one where no test looks. Any file
# fails the run.
TSAN_REPORTS = $(CURDIR)/build-tsan/tsan-reports
test-tsan:
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report $(TSAN_OPTIONS)" $(MAKE) test BUILD=build-tsan \
	  CMAKE_FLAGS="-DVESTIBAR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo"; status=$$?; \
	if ls $(TSAN_REPORTS)/report.* >/dev/null 2>&1; then \
	  cat $(TSAN_REPORTS)/report.*; echo "test-tsan: ThreadSanitizer reports above"; exit 1; fi; \
	exit $$status

# The Debian package, built from $(BUILD) into $(BUILD)/vestibar_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack

# End-to-end run against nginx on loopback (a few minutes); not part of `make test` or CI. BASELINE=PATH
# measures that Vestibar binary too (a "before"), in the same rounds.
bench:
	@bash scripts/install-deps.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS) --target vestibar
	python3 bench/run.py --vestibar build-bench/vestibar $(if $(BASELINE),--baseline $(BASELINE)) --out build-bench/bench-report.md
	python3 bench/ledger_bench.py --vestibar build-bench/vestibar --out build-bench/ledger-report.md

bench-micro: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESTIBAR_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS) --target vestibar_micro
	./build-bench/bench/vestibar_micro

# libFuzzer targets (clang, installed here): each runs FUZZ_SECONDS on a scratch copy of its corpus under
# build-fuzz/runs, FUZZ_JOBS targets at a time. Only the code they reach is built. `fuzz-ci` is CI's step.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)

fuzz:
	@bash scripts/install-deps.sh --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVESTIBAR_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(patsubst fuzz/corpus/%,fuzz_%,$(wildcard fuzz/corpus/*))
	FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=60

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

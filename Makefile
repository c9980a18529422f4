# SPDX-License-Identifier: Zlib
# Wraps the CMake presets. `make demo` builds the plugin and runs its main
# job on a sample archive; `make test` checks the formatting and the licence
# line of every source (scripts/spdx.py), that every
# fault of scripts/plant_faults.py still matches its code, builds and runs
# every test, in the normal and in the sanitizer build, plus short fuzzing
# runs and the check of what ships (plain Release build, install, Debian
# package). `make coverage` reports what the suite and the fuzz corpora run.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The C and C++ sources under version control, as clang-format sees them.
SOURCES = $$(git ls-files '*.c' '*.cpp' '*.h' '*.def')

.PHONY: all deps deps-build deps-package deps-test deps-bench deps-coverage build demo test \
	format-check fault-texts test-default test-asan fuzz-smoke package-check package bench coverage \
	clean format

all: build

# Each task first installs the Debian packages it needs (scripts/deps.sh);
# a larger set waits for the smaller one, so no two installs overlap and no
# build starts before its packages are in, with `make -j` too.
deps-build:
	@./scripts/deps.sh build
deps-package: deps-build
	@./scripts/deps.sh package
deps-test: deps-package
	@./scripts/deps.sh test
deps-bench: deps-build
	@./scripts/deps.sh bench
deps-coverage: deps-test
	@./scripts/deps.sh coverage
deps: deps-test deps-bench deps-coverage

# build/ serves both: `make build` configures it without the tests only when
# it is new, and otherwise keeps what it has; the tests turn them on once,
# and from then on neither target reconfigures it. `make build` builds only
# what ships.
build: deps-build
	[ -f build/CMakeCache.txt ] || cmake --preset default -DMPQ_TESTS=OFF >/dev/null
	cmake --build --preset default -j $(JOBS) --target mpq_plugin mpqhost mpqpack

demo: build
	./scripts/demo.sh

test: format-check fault-texts test-default test-asan fuzz-smoke package-check

# Fails when a fault of scripts/plant_faults.py no longer matches the code
# it is planted in; nothing is planted or built.
fault-texts: deps-test
	@python3 scripts/plant_faults.py --check .

# Fails on any source that `make format` would change, and on a source
# without its licence line (scripts/spdx.py --apply adds it).
format-check: deps-test
	@clang-format --dry-run -Werror $(SOURCES) || \
		{ echo "format-check: these sources are not clang-formatted; 'make format' fixes them" >&2; \
		  exit 1; }
	@python3 scripts/spdx.py --check

test-default: deps-test
	grep -qs '^MPQ_TESTS:BOOL=ON' build/CMakeCache.txt || cmake --preset default -DMPQ_TESTS=ON >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS)

test-asan: deps-test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

fuzz-smoke: deps-test
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	./scripts/fuzz_smoke.sh build-fuzz

package-check: deps-test
	JOBS=$(JOBS) ./scripts/package_check.sh

package: deps-package
	cmake --preset package >/dev/null
	cmake --build --preset package -j $(JOBS)
	@ls build-package/*.deb

# BENCH_REPS, BENCH_MIN_TIME and BENCH_CPU, on the command line or in the
# environment, reach scripts/bench.sh, which gives their defaults.
bench: deps-bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build-release

# Instrumented clang build (build-coverage/): the whole suite, then each fuzz
# target over its corpus; the report covers plugin/, mpq/ and codecs/. Then each
# target of the fuzz build fuzzes for FUZZ_COVERAGE_SECONDS with
# FUZZ_COVERAGE_WORKERS workers, and a second report gives what that
# corpus alone reaches (FUZZ_COVERAGE_SECONDS=0 skips it).
FUZZ_COVERAGE_SECONDS ?= 600
FUZZ_COVERAGE_WORKERS ?= 1
coverage: deps-coverage
	cmake --preset coverage >/dev/null
	cmake --build --preset coverage -j $(JOBS)
	if [ "$(FUZZ_COVERAGE_SECONDS)" != 0 ]; then \
		cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS); fi
	JOBS=$(JOBS) FUZZ_COVERAGE_SECONDS=$(FUZZ_COVERAGE_SECONDS) \
		FUZZ_COVERAGE_WORKERS=$(FUZZ_COVERAGE_WORKERS) ./scripts/coverage.sh build-coverage \
		$$([ "$(FUZZ_COVERAGE_SECONDS)" = 0 ] || echo build-fuzz)

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf build build-asan build-release build-fuzz build-package build-check build-coverage

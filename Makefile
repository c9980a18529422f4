# Wraps the CMake presets. `make demo` builds the plugin and runs its main
# job on a sample archive; `make test` builds and runs every test, in the
# normal and in the sanitizer build, plus short fuzzing runs.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo test test-default test-asan fuzz-smoke bench clean format

all: build

deps:
	@./scripts/deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

demo: build
	./scripts/demo.sh

test: deps test-default test-asan fuzz-smoke

test-default:
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS)

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

fuzz-smoke:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	./scripts/fuzz_smoke.sh build-fuzz

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build-release

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.def')

clean:
	rm -rf build build-asan build-release build-fuzz

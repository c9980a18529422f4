# Wraps the CMake presets. `make demo` builds the plugin and runs its main
# job on a sample archive; `make test` builds and runs every test, in the
# normal and in the sanitizer build, plus short fuzzing runs and the check
# of what ships (plain Release build, install, Debian package).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps deps-build deps-package deps-test deps-bench build demo test test-default \
	test-asan fuzz-smoke package-check package bench clean format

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
deps: deps-test deps-bench

build: deps-build
	cmake --preset default -DMPQ_TESTS=OFF >/dev/null
	cmake --build --preset default -j $(JOBS)

demo: build
	./scripts/demo.sh

test: test-default test-asan fuzz-smoke package-check

test-default: deps-test
	cmake --preset default -DMPQ_TESTS=ON >/dev/null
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

bench: deps-bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build-release

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.def')

clean:
	rm -rf build build-asan build-release build-fuzz build-package build-check

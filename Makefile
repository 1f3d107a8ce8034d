# Entry points: `make run` starts the program, `make test` runs every check.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# Test programs include short real-time cases; more than a few at once on two cores only adds noise.
TEST_JOBS ?= 4

.PHONY: deps build build-asan build-tsan build-fuzz run test test-default test-asan test-tsan fuzz bench clean test-pages test-windows

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Under ThreadSanitizer only the async suites are built and run, to keep CI time down.
build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target drovelith_async_checks

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target drovelith_fuzzers

run: build
	./build/default/app/drovelith

test-default: build
	ctest --preset default -j $(TEST_JOBS)

test-asan: build-asan
	ctest --preset asan -j $(TEST_JOBS)

# The tsan test preset selects the tests labelled "async".
test-tsan: build-tsan
	ctest --preset tsan -j $(TEST_JOBS)

# Each fuzzer runs for a bounded time from its seed corpus; any crash or leak fails the target.
fuzz: build-fuzz
	@bash scripts/run-fuzzers.sh $(FUZZ_SECONDS)

# The pages: build them, then the unit tests (vitest) and the browser suite (Playwright, Debian's chromium).
test-pages: deps
	cd frontend && npm run build && npx vitest run && npx playwright test

# The Windows cross-build (mingw preset), its suites run under wine in a fresh prefix.
test-windows: deps
	@bash scripts/run-windows-tests.sh

test: test-default test-asan test-tsan fuzz test-pages test-windows
	@echo "make test: all suites passed"

bench: build
	./build/default/bench/drovelith_bench

clean:
	rm -rf build

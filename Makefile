# Entry points: `make run` starts the program, `make test` runs every check.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 40
# Test programs include short real-time cases; more than a few at once on two cores only adds noise.
TEST_JOBS ?= 4

# The commands of each phase, shared by the single targets and by `make test`.
BUILD_DEFAULT = cmake --preset default >/dev/null && cmake --build --preset default -j $(JOBS)
# `make run` builds only what it starts: the program, which depends on the desktop program and the
# embedded pages; the suites and the benchmarks wait for `make build` or `make test`.
BUILD_PROGRAM = cmake --preset default >/dev/null && cmake --build --preset default -j $(JOBS) --target drovelith
BUILD_ASAN = cmake --preset asan -DDROVELITH_WHOLE_TEST_PROGRAMS=ON >/dev/null && cmake --build --preset asan -j $(JOBS)
# Under ThreadSanitizer only the async suites are built and run, to keep CI time down.
BUILD_TSAN = cmake --preset tsan -DDROVELITH_WHOLE_TEST_PROGRAMS=ON >/dev/null && cmake --build --preset tsan -j $(JOBS) --target drovelith_async_checks
BUILD_FUZZ = cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS) --target drovelith_fuzzers

.PHONY: deps build build-asan build-tsan build-fuzz run test test-default test-asan test-tsan fuzz bench bench-desktop bench-bincode bench-roundtrip clean test-pages test-windows

deps:
	@bash scripts/install-deps.sh

build: deps
	$(BUILD_DEFAULT)

build-asan: deps
	$(BUILD_ASAN)

build-tsan: deps
	$(BUILD_TSAN)

build-fuzz: deps
	$(BUILD_FUZZ)

run: deps
	$(BUILD_PROGRAM)
	./build/default/app/program/drovelith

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
	bash scripts/build-pages.sh && cd frontend && npx vitest run && npx playwright test

# The Windows cross-build (mingw preset), its suites run under wine in a fresh prefix.
test-windows: deps
	@bash scripts/run-windows-tests.sh

# Every check, one timed phase each (scripts/test-all.sh; the table of times is printed at the end
# and kept in build/phase-times.txt). Every target (the program, editor-sim, the benchmarks, the
# browser shell and every suite) is compiled once, in the ASan + UBSan build, and the suites run
# there; the asynchronous ones run again under ThreadSanitizer. The browser suite drives that
# build's browser shell. The optimized build (`make run`, `make bench`, `make test-default`) would
# compile the same code a second time for no check the sanitizer build lacks. The fuzz and Windows
# builds run beside the suites, at the lowest priority.
test:
	@BUILD_ASAN='$(BUILD_ASAN)' BUILD_TSAN='$(BUILD_TSAN)' BUILD_FUZZ='$(BUILD_FUZZ)' FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  TEST_JOBS=$(TEST_JOBS) JOBS=$(JOBS) bash scripts/test-all.sh

bench: build
	./build/default/bench/drovelith_bench

# The desktop program's start to the ball's first paint and its memory (PSS of the program and its
# web and network processes), three runs on a private display (imagemagick's import reads pixels);
# then the time its chat takes to draw a long answer from a loopback provider, and the memory then.
bench-desktop: build
	bash bench/desktop_memory.sh --runs 3
	bash bench/desktop_answer.sh --runs 3

# The bridge envelope against a bincode peer, both on one core (installs the peer's Debian crates).
bench-bincode: deps
	bash bench/bincode_compare.sh --runs 5

# The round trip through the server against the raw ping-pong, five runs on one core and on two.
bench-roundtrip: deps
	bash bench/pipe_roundtrip.sh --runs 5

clean:
	rm -rf build

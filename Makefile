# Two set-up commands on a fresh Debian 12 machine, as root:
#   make demo   installs what is missing, builds, runs the server in its sandbox
#   make test   installs what is missing, builds, runs every test
# The build trees and their configurations are scripts/tree's; scripts/run-tests
# runs every test.
JOBS ?= $(shell nproc)
WERROR ?= ON
UNITY ?= ON
export JOBS WERROR UNITY

.PHONY: all deps debug tsan release fuzz-build fuzz test demo bench clean

all: debug

deps:
	./scripts/install-deps

debug: deps
	./scripts/tree debug

tsan: deps
	./scripts/tree tsan

release: deps
	./scripts/tree release

# The libFuzzer targets (fuzz/), built by clang in a tree of their own.
fuzz-build: deps
	./scripts/tree fuzz fuzz_targets

# Each fuzz target for FUZZ_SECONDS (make test runs each for a few seconds).
FUZZ_SECONDS ?= 300
fuzz: fuzz-build
	cd build/fuzz/fuzz && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure --no-tests=error -j $(JOBS) -L fuzz --timeout $$(($(FUZZ_SECONDS) + 120))

# The unit tests (AddressSanitizer + UndefinedBehaviorSanitizer), the
# thread-sanitised stress tests and a short run of each fuzz target, with the
# end-to-end tests in sandboxes side by side (tests/e2e/run-sandboxes) and the
# sandbox self-tests running beside them from the moment the server and the
# test drivers are built.
test: deps
	./scripts/run-tests

demo: release
	./tests/sandbox/run -- ./scripts/demo build/release

bench: deps
	./scripts/tree bench
	./tests/sandbox/run -- ./bench/run build/bench

clean:
	rm -rf build

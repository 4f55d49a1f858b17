# Two set-up commands on a fresh Debian 12 machine, as root:
#   make demo   installs what is missing, builds, runs the server in its sandbox
#   make test   installs what is missing, builds, runs every test
JOBS ?= $(shell nproc)
WERROR ?= ON
CMAKE_FLAGS = -G Ninja -DVO_WERROR=$(WERROR)

.PHONY: all deps debug tsan release fuzz-build fuzz test unit e2e demo bench clean

all: debug

deps:
	./scripts/install-deps

debug: deps
	cmake -S . -B build/debug $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DVO_SANITIZE=address,undefined
	cmake --build build/debug -j $(JOBS)

tsan: deps
	cmake -S . -B build/tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DVO_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)

release: deps
	cmake -S . -B build/release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release -j $(JOBS)

# The libFuzzer targets (fuzz/), built by clang in a tree of their own.
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DVO_SANITIZE=address,undefined -DVO_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

# Each fuzz target for FUZZ_SECONDS (make test runs each for a few seconds).
FUZZ_SECONDS ?= 300
fuzz: fuzz-build
	cd build/fuzz/fuzz && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure --no-tests=error -j $(JOBS) -L fuzz --timeout $$(($(FUZZ_SECONDS) + 120))

# Unit tests (AddressSanitizer + UndefinedBehaviorSanitizer), the thread-sanitised
# stress tests, a short run of each fuzz target, then the end-to-end tests in
# sandboxes side by side (tests/e2e/run-sandboxes) with the sandbox self-tests.
test: debug tsan fuzz-build
	cd build/debug && ctest --output-on-failure -j $(JOBS) -L unit
	cd build/fuzz/fuzz && ctest --output-on-failure --no-tests=error -j $(JOBS) -L fuzz
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L tsan --no-tests=ignore
	cd build/debug && ctest --output-on-failure -j 3 -L 'e2e|sandbox'

demo: release
	./tests/sandbox/run -- ./scripts/demo build/release

bench: deps
	cmake -S . -B build/bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)
	./tests/sandbox/run -- ./bench/run build/bench

clean:
	rm -rf build

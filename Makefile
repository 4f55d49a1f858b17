# Two set-up commands on a fresh Debian 12 machine, as root:
#   make demo   installs what is missing, builds, runs the server in its sandbox
#   make test   installs what is missing, builds, runs every test
# The build trees and their configurations are scripts/tree's; scripts/run-tests
# runs every test.
JOBS ?= $(shell nproc)
WERROR ?= ON
UNITY ?= ON
export JOBS WERROR UNITY

.PHONY: all deps debug tsan release fuzz-build fuzz test demo bench install clean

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

# The files of an installed server, under DESTDIR (empty: this host) as Debian
# packaging expects: the executable, the systemd unit, the options file the
# unit reads and the README. VO_BINARY is the executable to install; by default
# the release tree's, built first (without installing any package).
DESTDIR ?=
VO_BINARY ?=
install:
	@if [ -z "$(VO_BINARY)" ]; then ./scripts/tree release vo-didize; fi
	install -D -m 0755 "$(or $(VO_BINARY),build/release/vo-didize)" "$(DESTDIR)/usr/sbin/vo-didize"
	install -D -m 0644 packaging/vo-didize.service "$(DESTDIR)/lib/systemd/system/vo-didize.service"
	install -D -m 0644 packaging/vo-didize.default "$(DESTDIR)/etc/default/vo-didize"
	install -D -m 0644 README.md "$(DESTDIR)/usr/share/doc/vo-didize/README.md"

clean:
	rm -rf build

# A thin layer over CMake. `make test` and `make run` do all the set-up.

BUILD       ?= build
BUILD_ASAN  ?= build-asan
BUILD_TSAN  ?= build-tsan
BUILD_FUZZ  ?= build-fuzz
BUILD_WINDOWS ?= build-windows
JOBS        ?= 2
FUZZ_SECONDS ?= 60
WERROR      ?= OFF
RUN_ARGS    ?=
# The development relay logs every message, heartbeats included, at debug.
RELAY_ARGS  ?= -log-level debug
CTEST_FLAGS ?=
# Tests whose subject is real timing over loopback (a handshake, idle or
# connect time limit, a deadline under back-pressure, an early stream's time
# limit): on a loaded 2-core machine a scheduling stall can outlast the very
# timer they measure. CI runs these alone with up to 3 tries; every other
# test must pass the first time.
TIMING_TESTS := QuicTest.HandshakeTimeoutWhenNobodyAnswers|QuicTest.ReadDeadlineExpires|QuicTest.WriteDeadlineExpiresUnderBackPressure|QuicTest.IdleTimeoutEndsConnection|QuicTest.KeepAliveHoldsIdleConnection|ControlTest.SilentRelayEndsReceive|SlowConnectTest.ConnectTimeOutGetsTheRefusalAnswer|DataStreamTest.EarlyStreamTooEarlyIsRefused

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=$(WERROR)

.PHONY: all deps configure build test run sanitize sanitize-build tsan tsan-build fuzz bench windows windows-test clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# $(call run-tests,DIR,ENV): every test in DIR once, then the timing tests
# alone with up to 3 tries. CTEST_FLAGS goes to both runs.
define run-tests
	cd $(1) && $(2) ctest --output-on-failure -j $(JOBS) -E '$(TIMING_TESTS)' $(CTEST_FLAGS)
	cd $(1) && $(2) ctest --output-on-failure -j $(JOBS) -R '$(TIMING_TESTS)' \
	    --repeat until-pass:3 $(CTEST_FLAGS)
endef

test: build
	$(call run-tests,$(BUILD),)

# `make run` builds only the two programs it runs, quietly (the full output
# only when the build fails), then starts the development relay's console in
# the foreground on 127.0.0.1:9090 and the agent in the background, pinned
# to the relay's fresh certificate, with its configuration and log in .run/
# (never the user's own). The relay's log goes to .run/relay.log, so the
# console shows only what matters; `help` there lists the commands. Leaving
# the console (quit, Ctrl-D) stops the agent too. FILE_ROOT, when set, is
# the agent's file root and the place of relative push/pull paths.
FILE_ROOT   ?=
RUN_TARGETS := corvane-agent corvane-devrelay
ROOT_FLAG    = $(if $(FILE_ROOT),-file-root "$(FILE_ROOT)")

run: configure
	@mkdir -p .run; printf 'Building corvane-agent and corvane-devrelay... '; \
	if cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) >.run/build.log 2>&1; then \
	  echo done; else echo failed:; cat .run/build.log; exit 1; fi
	@rm -f .run/relay.sha256; \
	trap true INT; \
	( i=0; while [ ! -s .run/relay.sha256 ]; do \
	    i=$$((i + 1)); [ $$i -le 100 ] || exit 1; sleep 0.1; done; \
	  exec $(BUILD)/cmd/corvane-agent/corvane-agent -config .run/agent.json \
	    -server 127.0.0.1:9090 -cert-fingerprint "$$(cat .run/relay.sha256)" $(ROOT_FLAG) $(RUN_ARGS) \
	    >>.run/agent.log 2>&1 ) & agent=$$!; \
	echo "Logs: .run/agent.log and .run/relay.log."; \
	$(BUILD)/cmd/corvane-devrelay/corvane-devrelay -listen 127.0.0.1:9090 \
	    -fingerprint-file .run/relay.sha256 $(ROOT_FLAG) $(RELAY_ARGS) 2>>.run/relay.log; relay=$$?; \
	kill -TERM $$agent 2>/dev/null; wait $$agent; agentStatus=$$?; \
	[ $$relay -eq 0 ] && [ $$agentStatus -eq 0 ] || \
	  { echo "devrelay exited with status $$relay, agent with status $$agentStatus"; exit 1; }

# The environments of the instrumented runs. Reports inside uninstrumented
# system libraries are suppressed in scripts/tsan.supp, each with its reason.
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp'

sanitize-build: deps
	@cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
	    -DCORVANE_BENCH=OFF -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

sanitize: sanitize-build
	$(call run-tests,$(BUILD_ASAN),$(ASAN_ENV))

# ThreadSanitizer: the same suite with every data race reported.
tsan-build: deps
	@cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON \
	    -DCORVANE_BENCH=OFF -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS)

tsan: tsan-build
	$(call run-tests,$(BUILD_TSAN),$(TSAN_ENV))

fuzz: deps
	@cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
	    -DCMAKE_CXX_COMPILER=clang++-14 -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@scripts/run-fuzzers $(BUILD_FUZZ)/fuzz $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# Windows x86-64, cross-built with mingw-w64 against static libraries that
# scripts/build-windows-deps builds once into ~/.cache (it also installs the
# cross compiler and wine64). The tests run under wine64 in a throwaway
# WINEPREFIX, removed afterwards.
windows:
	@deps=$$(scripts/build-windows-deps) && \
	cmake -S . -B $(BUILD_WINDOWS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	    -DCORVANE_WINDOWS_DEPS="$$deps" -DCORVANE_BENCH=OFF \
	    -DCMAKE_CXX_COMPILER_LAUNCHER="$$(command -v ccache || true)" \
	    -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_WINDOWS) -j $(JOBS)

# The Windows tests under Wine, then the Windows agent end to end against
# the development relay built for Linux.
windows-test: windows configure
	@cmake --build $(BUILD) -j $(JOBS) --target corvane-devrelay >/dev/null
	@prefix=$$(mktemp -d /tmp/corvane-wine-XXXXXX); \
	trap 'WINEPREFIX="$$prefix" /usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$$prefix"' EXIT; \
	export WINEPREFIX="$$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="; \
	/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1; \
	(cd $(BUILD_WINDOWS) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)) && \
	scripts/wine-e2e $(BUILD)/cmd/corvane-devrelay/corvane-devrelay \
	    $(BUILD_WINDOWS)/cmd/corvane-agent/corvane-agent.exe

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_WINDOWS)

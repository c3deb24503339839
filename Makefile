# SPDX-License-Identifier: GPL-3.0-or-later
# The two commands a newcomer needs: `make run` and `make test`.
# Both install what is missing, then build.
JOBS   ?= $(shell nproc)
BUILD  ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
DEB_BUILD ?= build-deb

.PHONY: all deps build run install deb check test test-main test-asan test-tsan test-vm check-format tidy demo bench fuzz screenshot example clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The program works in its working folder (config.cfg, log.txt, dumps): here
# build/run/, with an empty config.cfg, so it starts without the missing-file box.
run: build
	mkdir -p $(BUILD)/run
	[ -f $(BUILD)/run/config.cfg ] || : >$(BUILD)/run/config.cfg
	cd $(BUILD)/run && "$(abspath $(BUILD))/ZelmProgrammer"

# make install PREFIX=$$HOME/.local, or sudo make install (PREFIX=/usr/local); DESTDIR works too.
# It installs what is built and changes nothing in the build: no configure
# step, no package installer (a root install in a user's build would leave
# root's files there). Only when nothing is built does it build first.
install:
	@if [ ! -f $(BUILD)/cmake_install.cmake ]; then \
	  echo "Nothing is built in $(BUILD): building first"; \
	  cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null && cmake --build $(BUILD) -j $(JOBS) || exit 1; \
	fi
	cmake --install $(BUILD) --prefix "$(PREFIX)" --strip
	@# cmake --install writes its list of installed files into the build.
	@if [ "$$(id -u)" = 0 ] && [ "$$(stat -c %u $(BUILD))" != 0 ]; then \
	  chown --reference=$(BUILD) $(BUILD)/install_manifest*.txt; fi

# The Debian packages (zelmprog, zelmprogrammer, their -dbgsym and the
# source package), built by dpkg-buildpackage from a clean copy of this tree
# in $(DEB_BUILD)/; prints their paths.
deb: deps
	@scripts/make-deb.sh $(DEB_BUILD)

test: deps test-main test-asan test-tsan

# The quick loop while working: the main build's tests but the soaks and the
# package (no sanitizer trees); `make test` stays the full run.
check: build
	xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -LE '^(soak|package)$$'

# -noreset: Xvfb would otherwise reset whenever its last client leaves, and a
# window test connecting at that moment finds no display.
test-main: build
	xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# Every test that runs without a display (engine, zelmprog, gang, production)
# again under AddressSanitizer and UndefinedBehaviorSanitizer: the whole
# sanitized build, all but the labels that need a display (and the VM's,
# which the main build runs), so that a new test program is in unless it
# says otherwise.
test-asan: deps
	cmake -S . -B build-asan -DZELM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure -LE '^(window|package|vm)$$'

# The tests labelled tsan under ThreadSanitizer: the cancel flag, stop tokens,
# job thread and log; the production run, the watcher, the gang's and the
# station's workers on their threads (in-process gangs with faulty boards
# among them), the control server and the station without a window.
test-tsan: deps
	cmake -S . -B build-tsan -DZELM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-tsan -j $(JOBS) --target test_engine test_runner test_gang test_remote
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -j $(JOBS) --output-on-failure -L '^tsan$$'

# The C++ files that differ from .clang-format (Debian 12's clang-format-14);
# scripts/check-format.sh --fix formats them.
check-format: deps
	@scripts/check-format.sh

# clang-tidy-14 with .clang-tidy over the product sources (src/, sim/), from
# the main build's compile database, a file a job; any finding fails.
tidy: build
	run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -quiet -p $(BUILD) -j $(JOBS) \
	  '^$(abspath .)/(src|sim)/.*\.cpp$$'

# zelmprog, the gang and the station on the real USB-serial stack: the QEMU
# rig of ../shared/vm (part of test-main too).
test-vm: build
	ctest --test-dir $(BUILD) --output-on-failure -L '^vm$$'

demo: build
	@scripts/demo.sh $(BUILD)

bench: deps
	cmake -S . -B build-bench -DZELM_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build-bench -j $(JOBS)
	scripts/bench.sh build-bench

fuzz: deps
	cmake -S . -B build-fuzz -DZELM_FUZZ=ON -DZELM_GUI=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_hex fuzz_reply fuzz_load fuzz_request
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Rebuilds the example program with SDCC (its HEX file is kept in the tree).
example: deps
	cd examples && sdcc -mmcs51 blink.c && cp blink.ihx blink.hex && rm -f blink.asm blink.lst blink.rel blink.rst blink.sym blink.lk blink.map blink.mem blink.ihx

screenshot: build
	scripts/screenshot.sh $(BUILD) docs/screenshot.png
	scripts/screenshot-station.sh $(BUILD) docs/station.png

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz $(DEB_BUILD)

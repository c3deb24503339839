# The two commands a newcomer needs: `make run` and `make test`.
# Both install what is missing, then build.
JOBS   ?= $(shell nproc)
BUILD  ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test test-main test-asan test-tsan demo bench fuzz screenshot example clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd "$(CURDIR)" && ./$(BUILD)/ZelmProgrammer

test: deps test-main test-asan test-tsan

# -noreset: Xvfb would otherwise reset whenever its last client leaves, and a
# window test connecting at that moment finds no display.
test-main: build
	xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The engine's tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DZELM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j $(JOBS) --target test_engine
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure

# Cancel flag, job thread and log under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -DZELM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-tsan -j $(JOBS) --target test_engine
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -j $(JOBS) --output-on-failure -R 'CancelFlag|ZelmThread|ActivityLog|StopTokens|CanceledWrite'

demo: build
	@scripts/demo.sh $(BUILD)

bench: deps
	cmake -S . -B build-bench -DZELM_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build-bench -j $(JOBS)
	scripts/bench.sh build-bench

fuzz: deps
	cmake -S . -B build-fuzz -DZELM_FUZZ=ON -DZELM_GUI=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_hex fuzz_reply fuzz_load
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Rebuilds the example program with SDCC (its HEX file is kept in the tree).
example: deps
	cd examples && sdcc -mmcs51 blink.c && cp blink.ihx blink.hex && rm -f blink.asm blink.lst blink.rel blink.rst blink.sym blink.lk blink.map blink.mem blink.ihx

screenshot: build
	scripts/screenshot.sh $(BUILD) docs/screenshot.png

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

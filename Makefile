# make test: set up, build (release, ASan+UBSan, TSan for the tests that
# start threads, and the Windows cross build) and run every test.
# make demo: set up, build and run the library's main job.
# make bench: build and run the benchmarks with their full timings.

JOBS ?= $(shell nproc)

.PHONY: test demo bench setup release asan tsan windows clean

setup:
	@scripts/setup.sh

release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Only the tests labelled "threads" (files *_mt_test.cpp) run under TSan.
tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target threads_tests

# The 64-bit Windows DLL and its tests, cross-built with mingw-w64; the
# tests run under Wine.
windows: setup
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

test: release asan tsan windows
	scripts/run-benchmarks.sh build/release
	ctest --preset release -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	ctest --preset windows -j $(JOBS)

demo: release
	scripts/walkthrough.sh build/release

bench: release
	QV_BENCH_FULL=1 scripts/run-benchmarks.sh build/release

clean:
	rm -rf build

# The one entry point: make deps | build | run | test | test-asan | test-tsan | bench
SHELL := /bin/bash
.DEFAULT_GOAL := build

# Debian packages the build and the tests need.
BUILD_PACKAGES := cmake ninja-build g++ libboost1.81-dev libgtest-dev libgmock-dev \
                  firebird-dev libfbclient2 curl

LISTEN ?= 127.0.0.1:8080

# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_TARGETS := form_fuzz profile_fuzz paths_fuzz encoding_fuzz date_fuzz mask_fuzz http_fuzz

.PHONY: deps build run test test-asan test-tsan bench clean fuzz

deps:
	@scripts/install-packages.sh $(BUILD_PACKAGES)

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

# Builds, lays out the local default under ./var when absent, serves in the foreground.
run: build
	@scripts/local-default.sh var
	build/bin/vok-httpd --listen $(LISTEN) --drive-root var --settings var/c/VOK/VOK.Net/Config/VOK.Config --access-log -

# Builds and runs every test, with a Firebird server started for the login tests.
test: build
	scripts/run-tests.sh default

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	scripts/run-tests.sh asan

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	scripts/run-tests.sh tsan

bench: deps
	bench/run.sh

# Builds the fuzz targets with clang and libFuzzer (address and undefined
# behaviour checks on) and runs each for FUZZ_SECONDS from its seed corpus.
fuzz: deps
	@scripts/install-packages.sh $(FUZZ_PACKAGES)
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVOK_FUZZ=ON -DVOK_BUILD_TESTS=OFF >/dev/null
	cmake --build build-fuzz --target $(FUZZ_TARGETS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-debug build-asan build-tsan build-release

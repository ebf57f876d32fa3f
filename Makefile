# The one entry point: make deps | build | run | test | test-hostile | test-asan | test-tsan | bench | package | test-package
SHELL := /bin/bash
.DEFAULT_GOAL := build

# Debian packages the build needs.
BUILD_PACKAGES := cmake ninja-build g++ libboost1.81-dev libgtest-dev libgmock-dev \
                  firebird-dev libfbclient2 curl \
                  libboost-program-options1.81-dev libsystemd-dev pkg-config \
                  libssl-dev openssl

# What the tests add: the unit checker, the metrics checker, the package builder and checker,
# the browser of the status page's test.
TEST_PACKAGES := systemd prometheus dpkg-dev lintian fakeroot chromium
PACKAGE_TEST_PACKAGES := adduser logrotate procps openssl

LISTEN ?= 127.0.0.1:8080

# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_TARGETS := form_fuzz profile_fuzz paths_fuzz encoding_fuzz date_fuzz mask_fuzz http_fuzz

.PHONY: deps build run test test-hostile test-asan test-tsan test-powercut test-full-disk bench clean package test-package fuzz

deps:
	@scripts/install-packages.sh $(BUILD_PACKAGES)

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

# Builds, lays out the local default under ./var when absent, starts a Firebird
# server with the demo support database and login (unless one runs), serves in
# the foreground, and stops the Firebird server it started when stopped.
run: build
	@scripts/run-local.sh var $(LISTEN)

# Builds and runs every test, with a Firebird server started for the login tests.
test: build node_modules/.package-lock.json
	@scripts/install-packages.sh $(TEST_PACKAGES)
	scripts/run-tests.sh default

# The node packages of the status page's browser test (puppeteer-core, from
# package-lock.json); Debian's npm only where no npm is on PATH already.
node_modules/.package-lock.json: package.json package-lock.json
	@command -v npm >/dev/null || scripts/install-packages.sh nodejs npm
	npm ci --no-audit --no-fund --loglevel=error

# The hostile-client suite against the running server (a few minutes).
test-hostile: build
	VOK_BUILD_DIR=$(CURDIR)/build timeout 900 build/bin/hostile_tests

# Power-cut rounds on an ext4 image on a loop device (root; see the script).
test-powercut: build
	scripts/powercut-test.sh

# The hostile-client suite's full-disk cases: spool folder and access log on
# small ext4 images on loop devices (root; see the script).
test-full-disk: build
	scripts/full-disk-test.sh

test-asan: deps node_modules/.package-lock.json
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	@scripts/install-packages.sh $(TEST_PACKAGES)
	scripts/run-tests.sh asan

# The shutdown against a database server that stops answering, 20 rounds
# under AddressSanitizer (run by CI after `make test`).
.PHONY: test-shutdown
test-shutdown: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan --target vok-httpd vokmobile db_tests
	@scripts/install-packages.sh $(TEST_PACKAGES)
	timeout 1200 scripts/run-tests.sh asan -R '^HostShutdownTest\.SilentDatabase' --repeat until-fail:20

test-tsan: deps node_modules/.package-lock.json
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	@scripts/install-packages.sh $(TEST_PACKAGES)
	scripts/run-tests.sh tsan

# The Debian package of vok-httpd, built without root into build-package/.
package: deps
	@scripts/install-packages.sh $(TEST_PACKAGES)
	cmake --preset package >/dev/null
	cmake --build --preset package
	cd build-package && cpack

# Builds the package, checks it, installs it, serves the README's walk-through
# from it as the service user, then purges it (needs root).
test-package: package
	@scripts/install-packages.sh $(PACKAGE_TEST_PACKAGES)
	scripts/package-test.sh

bench: deps
	bench/run.sh

# Two hosts on a shared GlusterFS volume behind HAProxy (root and /dev/fuse;
# installs the packages it needs). See docs/scale-out.md.
.PHONY: test-cluster
test-cluster: build
	tests/cluster/cluster_test.sh build

# Builds the fuzz targets with clang and libFuzzer (address and undefined
# behaviour checks on) and runs each for FUZZ_SECONDS from its seed corpus.
fuzz: deps
	@scripts/install-packages.sh $(FUZZ_PACKAGES)
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVOK_FUZZ=ON -DVOK_BUILD_TESTS=OFF >/dev/null
	cmake --build build-fuzz --target $(FUZZ_TARGETS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-debug build-asan build-tsan build-release build-package

# Front door. `make test` builds everything and runs every test; `make demo`
# builds the image with the demo kernel and boots it under QEMU.
# Each target installs what it needs first (tools/setup.sh). The build trees'
# settings are CMakePresets.json's (arm, host, host32, bench, fuzz, fuzz32); the
# Makefile only chooses where they go.

BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_GEN ?=
PYTHON    ?= /usr/bin/python3
KERNEL    ?=
OUT       ?=

ARM_DIR    := $(BUILD)/arm
HOST_DIR   := $(BUILD)/host
HOST32_DIR := $(BUILD)/host32
BENCH_DIR  := $(BUILD)/bench
FUZZ_DIR   := $(BUILD)/fuzz
FUZZ32_DIR := $(BUILD)/fuzz32
TOP        := $(CURDIR)

.PHONY: all setup arm host host32 test image demo bench bench-boot fuzz clean

all: arm host host32

setup:
	@bash tools/setup.sh

$(ARM_DIR)/build.ninja: | setup
	cmake --preset arm -B $(ARM_DIR) $(CMAKE_GEN)

$(HOST_DIR)/build.ninja: | setup
	cmake --preset host -B $(HOST_DIR) $(CMAKE_GEN) -DKESTU_ARM_BUILD_DIR=$(TOP)/$(ARM_DIR)

$(HOST32_DIR)/build.ninja: | setup
	cmake --preset host32 -B $(HOST32_DIR) $(CMAKE_GEN) -DKESTU_ARM_BUILD_DIR=$(TOP)/$(ARM_DIR)

arm: setup $(ARM_DIR)/build.ninja
	cmake --build $(ARM_DIR) -j $(JOBS)

host: setup $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR) -j $(JOBS)

host32: setup $(HOST32_DIR)/build.ninja
	cmake --build $(HOST32_DIR) -j $(JOBS)

# Both trees' tests run, whatever the first one's results; then the verdict.
test: arm host host32
	@status=0; \
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS) || status=1; \
	ctest --test-dir $(HOST32_DIR) --output-on-failure -j $(JOBS) || status=1; \
	if [ $$status != 0 ]; then echo "make test: tests failed (see above)"; fi; \
	exit $$status

# make image KERNEL=path/to/raw-kernel [OUT=path]: the boot image for any kernel.
image: arm
	@test -n "$(KERNEL)" || { echo "usage: make image KERNEL=path/to/raw-kernel [OUT=path]"; exit 2; }
	bash tools/build_image.sh "$(KERNEL)" "$(if $(OUT),$(OUT),$(BUILD)/kestu.img)" $(ARM_DIR)

# The image with the demo kernel, booted under QEMU.
demo: arm
	$(PYTHON) tools/demo.py $(ARM_DIR)

# Boot cost in instructions and the wrapper's size (prints figures).
bench-boot: arm
	$(PYTHON) bench/boot_cost.py $(ARM_DIR)
	$(PYTHON) bench/uefi_boot_cost.py $(ARM_DIR)

# Benchmarks: an optimised host build without sanitizers, and the ARM tree's
# decoder programs for the figures under qemu-arm; they print figures.
bench: arm
	cmake --preset bench -B $(BENCH_DIR) $(CMAKE_GEN) -DKESTU_ARM_BUILD_DIR=$(TOP)/$(ARM_DIR)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	cmake --build $(BENCH_DIR) --target run_benchmarks

# libFuzzer targets (clang); see README for running them. Targets that run
# against the fake firmware need 32-bit addresses: they come from FUZZ32_DIR.
fuzz: setup
	cmake --preset fuzz -B $(FUZZ_DIR) $(CMAKE_GEN) -DKESTU_ARM_BUILD_DIR=$(TOP)/$(ARM_DIR)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	cmake --preset fuzz32 -B $(FUZZ32_DIR) $(CMAKE_GEN) -DKESTU_ARM_BUILD_DIR=$(TOP)/$(ARM_DIR)
	cmake --build $(FUZZ32_DIR) -j $(JOBS) --target efi_device_tree_fuzzer

clean:
	rm -rf $(BUILD)

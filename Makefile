# The two commands a user needs: `make demo` and `make test`. Both install what is missing first: the demo only
# what building the program and the stand-in takes, the tests everything else as well (scripts/setup).
.PHONY: setup configure build standin test demo windows clean

setup:
	@scripts/setup test

# Configured like the tests' build, so that `make demo` and `make test` share one build folder. CMake leaves
# the tests out while GoogleTest is not installed.
configure:
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build:
	@scripts/setup build
	@$(MAKE) --no-print-directory configure
	@cmake --build build

test: setup
	@scripts/test

# The program and the stand-in alone: build/quillmere-tunnel and build/tools/standin, no tests.
standin:
	@scripts/setup build
	@$(MAKE) --no-print-directory configure
	@cmake --build build --target quillmere-tunnel standin

# On a terminal the demo runs as a job of its own (bash -m), so that Ctrl+C reaches the demo and what it
# started, not make, which would report it as an error.
demo: standin
	@if [ -t 0 ]; then bash -mc scripts/demo; else scripts/demo; fi

# The Windows program, cross-built: build-windows/quillmere-tunnel.exe and a zip to hand to users.
windows: setup
	@scripts/windows-build

clean:
	rm -rf build build-asan build-fuzz build-windows

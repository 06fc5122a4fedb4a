# The two commands a user needs: `make demo` and `make test`. Both install what is missing first.
.PHONY: setup build test demo windows clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build

test: setup
	@scripts/test

demo: build
	@scripts/demo

# The Windows program, cross-built: build-windows/quillmere-tunnel.exe and a zip to hand to users.
windows: setup
	@scripts/windows-build

clean:
	rm -rf build build-asan build-fuzz build-windows

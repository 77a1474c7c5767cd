#!/usr/bin/env bash
# The demonstration: installs the Debian packages it needs, builds the library
# in build/demo and installs it into build/demo/walk/prefix, builds the example
# chassis manager daemon (examples/chassismgrd) out of tree against that
# prefix, then walks through a session with it, step by step:
# tools/demo-walkthrough.sh. JOBS sets the build's parallel jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh native
echo "== build the library in build/demo"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVO_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "${JOBS:-4}" >build/demo/build.log ||
    { cat build/demo/build.log; exit 1; }
exec tools/demo-walkthrough.sh build/demo build/demo/walk

#!/bin/bash
# Sourced by the bench runners: makes sure $build holds a Release build of the benchmark
# targets named in $@. A tree given on the command line is used as it is.
# Usage: . bench/release_tree.sh TOP [BUILD_DIR] -- TARGET...
release_tree() {
    local top=$1 given=$2
    shift 2
    if [[ -n $given ]]; then
        build=$given
        return 0
    fi
    build=$top/build-release
    if [[ ! -f $build/CMakeCache.txt ]]; then
        cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$build.configure.log" 2>&1 ||
            { echo "configure failed: $build.configure.log" >&2; return 1; }
    fi
    cmake --build "$build" --target "$@" > "$build.build.log" 2>&1 ||
        { echo "build failed: $build.build.log" >&2; return 1; }
}

# Sourced by the test scripts after they set $root: the CMake argument that points a build
# at the firmware corpus beside the checkout (../shared/corpus), when there is one. Without
# it the tests and benchmarks on the corpus skip.
corpus=()
if [[ -f $root/../shared/corpus/fw_small.bin ]]; then
    corpus=("-DZOX_CORPUS_DIR=$(cd "$root/../shared/corpus" && pwd)")
fi

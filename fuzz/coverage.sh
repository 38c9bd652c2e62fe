#!/usr/bin/env bash
# Line coverage of the reader and the table writer, once from the reader
# target's corpus (its replay program) and once from the tests (the test
# binaries and every partial2txt they run), built with clang's source-based
# coverage in build-coverage.  Prints llvm-cov's report for each, then the
# lines that the corpus never reaches.  Needs clang and llvm (llvm-profdata,
# llvm-cov), plus what the tests need.
# Usage: fuzz/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-coverage
sources=(reader/partial_reader.cpp converter/table.cpp)
flags="-fprofile-instr-generate -fcoverage-mapping"

# CMAKE_CXX_FLAGS also reach the link of C++ programs, and not the Fortran fixture writers.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DPARTIAL2TXT_BUILD_FUZZ=ON -DPARTIAL2TXT_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j 8 >/dev/null
prof=$PWD/$build/profiles
rm -rf "$prof"
mkdir -p "$prof"

echo "== corpus: fuzz/corpus/reader ($(ls fuzz/corpus/reader | wc -l) inputs)"
LLVM_PROFILE_FILE="$prof/corpus.profraw" ASAN_OPTIONS=detect_leaks=0 \
  "$build/fuzz/replay_reader" fuzz/corpus/reader 2>/dev/null
llvm-profdata merge -o "$prof/corpus.profdata" "$prof/corpus.profraw"
llvm-cov report "$build/fuzz/replay_reader" -instr-profile="$prof/corpus.profdata" "${sources[@]}"

echo "== tests"
LLVM_PROFILE_FILE="$prof/tests-%4m.profraw" ctest --test-dir "$build" -j 8 >/dev/null
llvm-profdata merge -o "$prof/tests.profdata" "$prof"/tests-*.profraw
objects=("$build/partial2txt")
for t in "$build"/tests/test_*; do
  [ -x "$t" ] && objects+=(-object "$t")
done
llvm-cov report "${objects[@]}" -instr-profile="$prof/tests.profdata" "${sources[@]}"

echo "== lines the corpus never reaches"
llvm-cov show "$build/fuzz/replay_reader" -instr-profile="$prof/corpus.profdata" \
  -show-line-counts "${sources[@]}" | awk '
    /^\/.*:$/ { file = $0; next }
    match($0, /^ *[0-9]+\| *0\|/) { n = $0; sub(/\|.*/, "", n); gsub(/ /, "", n)
                                     print file n ": " substr($0, RLENGTH + 1) }'

#!/usr/bin/env bash
# Installs the build under a temporary prefix through DESTDIR and uses the installed copy alone:
# the program from its own folder, the tools from the path, the tools' program module beside them.
set -euo pipefail
cmake_command="$1"
build="$2"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$stage" "$cmake_command" --install "$build" --prefix /opt/demo > "$stage/install.log" ||
  fail "cmake --install: $(cat "$stage/install.log")"
root="$stage/opt/demo"
run="$root/lib/demo"
for file in demo settings.ini data/cube.mesh data/plane.mesh data/cat.mesh data/wood.mat.lua \
            data/shaders/mesh.vso data/textures/cat.png; do
  [ -f "$run/$file" ] || fail "not installed: lib/demo/$file"
done
for tool in demo capture inspect content-check mesh-builder shader-assembler model-generator texture-generator; do
  [ -x "$root/bin/$tool" ] || fail "not installed: bin/$tool"
done
[ -f "$root/share/doc/demo/LICENSE" ] || fail "not installed: the license"

# Nothing installed may lean on the build tree.
if grep -rl --binary-files=text "$build/" "$root" > "$stage/leaning"; then
  while read -r file; do
    readelf -d "$file" 2>/dev/null | grep -q "$build" && fail "$file finds its libraries in the build tree"
  done < "$stage/leaning"
fi

export PATH="$root/bin:$PATH"
cd "$stage"
# The program started from the path, without a display, runs in its folder and says why it stops.
said="$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR=/nonexistent demo 2>&1)" || fail "demo: exit $?: $said"
[[ "$said" == *"Error!: Failed Created Window !"* ]] || fail "demo said: $said"
# Headless through the installed harness: the program module is the installed one.
content-check "$run" > check.txt || fail "content-check: $(cat check.txt)"
[ "$(cat check.txt)" = "no problems" ] || fail "content-check: $(cat check.txt)"
capture -C "$run" -n 2 -o "$stage/frame-%d.png" > capture.txt || fail "capture: $(cat capture.txt)"
head -c 4 "$stage/frame-2.png" | grep -q PNG || fail "capture wrote no picture"
LD_DEBUG=files capture -C "$run" -o "$stage/one-%d.png" > /dev/null 2> loads.txt || fail "capture: $(cat loads.txt)"
grep -q "file=$root/bin/../lib/demo/libdemo_program.so" loads.txt || fail "capture did not run the installed program module"
[ "$(capture --version)" = "capture (demo) $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "capture --version: $(capture --version)"
inspect -C "$run" --frame 2 -o "$stage/inspected" > inspect.txt || fail "inspect: $(cat inspect.txt)"
cmp -s "$stage/frame-2.png" "$stage/inspected/frame.png" || fail "inspect's frame differs from capture's"
[ -f "$stage/inspected/index.html" ] || fail "inspect wrote no page"
echo "installed under $root and ran from there"

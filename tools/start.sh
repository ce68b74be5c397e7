#!/usr/bin/env bash
# Builds Korvel and starts it. Without a display it starts a virtual one (Xvfb)
# and says where a screenshot of the window can be taken.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build korvel
# The web view's own sandbox cannot run as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --no-sandbox"; fi
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:77
  Xvfb "$DISPLAY" -screen 0 1400x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null' EXIT
  sleep 1
  echo "No display: Korvel runs on the virtual display $DISPLAY."
  echo "Screenshot: xwd -root -silent -display $DISPLAY | convert xwd:- korvel.png"
fi
exec_status=0
./build/korvel "$@" || exec_status=$?
exit $exec_status

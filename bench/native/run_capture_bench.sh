#!/bin/sh
# Runs the native capture/encode/decode benchmark against ffmpeg (x11grab + libx264) on a private
# Xvfb. Needs Xvfb and the ffmpeg command-line tool.
#   bench/native/run_capture_bench.sh [build-dir] [frames]
set -eu
build=${1:-build}
frames=${2:-600}
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }
exec "$build/bin/od_native_capture_bench" "$frames"

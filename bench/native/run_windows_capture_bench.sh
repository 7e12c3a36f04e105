#!/bin/sh
# The Windows core's capture + encode per frame (GDI, under Wine) against the Linux core's (XShm)
# on this machine, both at 1920x1080 on a private Xvfb with the same scene, one after the other.
# Wine's GDI is not Windows': the figure is for context.
#   bench/native/run_windows_capture_bench.sh [frames] [linux-build] [windows-build]
set -eu
frames=${1:-600}
linux=${2:-build}
windows=${3:-build-windows}
here=$(cd "$(dirname "$0")" && pwd)
for program in "$linux/bin/od_native_capture_bench" "$windows/bin/od_native_capture_bench.exe"; do
  [ -e "$program" ] || { echo "missing $program: build both first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

linux_out=$("$linux/bin/od_native_capture_bench" "$frames")
windows_out=$(OSTRELDESK_XVFB_SCREEN=1920x1080x24 "$here/../../scripts/windows/wine-run" \
  "$windows/bin/od_native_capture_bench.exe" "$frames")
echo "$linux_out" | sed -n '1,3p' | sed 's/^capture/Linux (X11): capture/'
echo "$windows_out"
fps() { echo "$1" | sed -n 's/.*ours, one pass[^:]*: \([0-9.]*\) fps.*/\1/p' | head -n 1; }
cpu() { echo "$1" | sed -n 's/.*ours, one pass.*processor \([0-9.]*\) ms.*/\1/p' | head -n 1; }
awk -v lf="$(fps "$linux_out")" -v wf="$(fps "$windows_out")" \
    -v lc="$(cpu "$linux_out")" -v wc="$(cpu "$windows_out")" 'BEGIN {
  printf "one pass, Windows (GDI under Wine) / Linux (XShm): frames/s ratio %.2f, processor time per frame ratio %.2f\n", wf / lf, wc / lc
}'

#!/usr/bin/env bash
# Builds both Debian packages from the build folder, checks their contents, runs Debian's own
# checkers on them (lintian, desktop-file-validate, appstreamcli, systemd-analyze), installs them
# into a throwaway root with dpkg and starts the installed server there.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d /tmp/od-package-test.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "packages"
BUILD_DIR="$build_dir" OUTPUT_DIR="$work/dist" bash "$source_dir/scripts/package"
program=$(ls "$work"/dist/ostreldesk_*.deb)
server=$(ls "$work"/dist/ostreldesk-rendezvous_*.deb)

step "contents"
dpkg-deb -c "$program" > "$work/program.list"
dpkg-deb -c "$server" > "$work/server.list"
private=$(grep -o ' ./usr/lib/.*ostreldesk/libostreldesk_core.so$' "$work/program.list" | sed 's|^ \./usr/lib/||; s|/libostreldesk_core.so$||')
[ -n "$private" ] || fail "ostreldesk lacks the native core"
for path in "./usr/lib/$private/ostreldesk" ./usr/share/applications/ostreldesk.desktop ./usr/share/ostreldesk/autostart/ostreldesk.desktop \
            ./usr/share/metainfo/net.ostrel.OstrelDesk.metainfo.xml ./usr/share/doc/ostreldesk/copyright \
            ./usr/share/man/man1/ostreldesk.1.gz; do
  grep -q " $path\$" "$work/program.list" || fail "ostreldesk lacks $path"
done
grep -q " ./usr/bin/ostreldesk -> ../lib/$private/ostreldesk\$" "$work/program.list" || fail "no /usr/bin/ostreldesk link"
# The core is private: no ldconfig for it.
dpkg-deb -e "$program" "$work/program.control"
[ ! -e "$work/program.control/postinst" ] || fail "the program has a postinst"
for size in 16 24 32 48 64 128 256 512; do
  grep -q " ./usr/share/icons/hicolor/${size}x${size}/apps/ostreldesk.png\$" "$work/program.list" ||
    fail "no ${size}px icon"
done
for path in ./usr/bin/ostreldesk-rendezvous ./lib/systemd/system/ostreldesk-rendezvous.service \
            ./etc/ostreldesk/rendezvous.conf ./usr/share/man/man1/ostreldesk-rendezvous.1.gz \
            ./usr/share/doc/ostreldesk-rendezvous/copyright; do
  grep -q " $path\$" "$work/server.list" || fail "ostreldesk-rendezvous lacks $path"
done
# The server links no Qt; the program's dependencies come from its libraries.
dpkg-deb -f "$server" Depends | grep -qv 'libqt6' || fail "server depends on Qt"
dpkg-deb -f "$program" Depends | grep -q 'libqt6widgets6' || fail "program does not depend on Qt Widgets"
dpkg-deb -f "$program" Depends | grep -q 'libopus0' || fail "program does not depend on libopus"
dpkg-deb -f "$program" Depends | grep -q 'libpulse0' || fail "program does not depend on libpulse"
dpkg-deb -e "$server" "$work/server.control"
grep -qx '/etc/ostreldesk/rendezvous.conf' "$work/server.control/conffiles" || fail "configuration is no conffile"

step "lintian"
lintian --fail-on error --suppress-tags-from-file /dev/null "$program" "$server" | tee "$work/lintian.log"

step "extract"
dpkg-deb -x "$program" "$work/extract"
dpkg-deb -x "$server" "$work/extract"
desktop-file-validate "$work/extract/usr/share/applications/ostreldesk.desktop"
desktop-file-validate "$work/extract/usr/share/ostreldesk/autostart/ostreldesk.desktop"
appstreamcli validate --no-net "$work/extract/usr/share/metainfo/net.ostrel.OstrelDesk.metainfo.xml"
for size in 16 24 32 48 64 128 256 512; do
  file "$work/extract/usr/share/icons/hicolor/${size}x${size}/apps/ostreldesk.png" |
    grep -q "PNG image data, $size x $size" || fail "icon of ${size}px has the wrong size"
done
# The unit names /usr/bin/ostreldesk-rendezvous, which this machine need not have: verify a copy
# that names the extracted binary instead.
unit="$work/extract/lib/systemd/system/ostreldesk-rendezvous.service"
sed "s|^ExecStart=/usr/bin/ostreldesk-rendezvous|ExecStart=$work/extract/usr/bin/ostreldesk-rendezvous|" "$unit" \
  > "$work/ostreldesk-rendezvous.service"
systemd-analyze verify --man=no "$work/ostreldesk-rendezvous.service" || fail "systemd-analyze verify failed"
grep -q '^DynamicUser=yes$' "$work/extract/lib/systemd/system/ostreldesk-rendezvous.service" || fail "no dynamic user"
grep -q '^CapabilityBoundingSet=$' "$work/extract/lib/systemd/system/ostreldesk-rendezvous.service" ||
  fail "capabilities not emptied"

step "install into a throwaway root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
# Dependencies are those of this machine's system, which the installed binaries use below.
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$program" "$server"
dpkg --root="$root" -s ostreldesk-rendezvous | grep -q '^Status: install ok installed$' ||
  fail "ostreldesk-rendezvous not installed"
dpkg --root="$root" -s ostreldesk | grep -q '^Status: install ok installed$' || fail "ostreldesk not installed"

step "the installed server"
"$root/usr/bin/ostreldesk-rendezvous" --version | grep -q '^ostreldesk-rendezvous [0-9]' || fail "--version"
"$root/usr/bin/ostreldesk-rendezvous" --config "$root/etc/ostreldesk/rendezvous.conf" --check-config ||
  fail "the default configuration does not check"
zcat "$root/usr/share/man/man1/ostreldesk-rendezvous.1.gz" | grep -q 'udp\\-session\\-rate' || fail "man page lacks options"
mkfifo "$work/out"
"$root/usr/bin/ostreldesk-rendezvous" --config "$root/etc/ostreldesk/rendezvous.conf" --bind 127.0.0.1 --port 0 \
  --metrics 127.0.0.1:0 > "$work/out" 2> "$work/server.err" &
server_pid=$!
exec 3< "$work/out"
read -r -t 30 listening <&3 || fail "the installed server did not start: $(cat "$work/server.err")"
read -r -t 30 metrics <&3 || fail "no metrics line"
port=${listening##*:}
metrics_port=${metrics##*:}
case "$listening" in "ostreldesk-rendezvous listening on 127.0.0.1:"*) ;; *) fail "unexpected: $listening" ;; esac
# A real exchange: the hello line is answered.
reply=$(exec 4<>"/dev/tcp/127.0.0.1/$port"; printf 'HELLO|2\n' >&4; read -r -t 10 line <&4; echo "$line")
[ "$reply" = "HELLO|2|OK" ] || fail "the installed server did not answer the hello: $reply"
exec 5<>"/dev/tcp/127.0.0.1/$metrics_port"
printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' >&5
timeout 10 cat <&5 > "$work/metrics.txt" || true
grep -q '^ostreldesk_presence_online 0' "$work/metrics.txt" || fail "metrics not served: $(cat "$work/metrics.txt")"
echo "PASS: packages built, checked, installed and started ($(basename "$program"), $(basename "$server"))"

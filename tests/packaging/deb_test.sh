#!/usr/bin/env bash
# The Debian package on this machine, as a user gets it: lintian and the
# AppStream validator on it, installed with apt, the programs run from
# /usr/bin, the manual page, the udev rule and bash's completion found where
# the system looks for them; then removed and purged, after which nothing of
# it may be left but the user's own settings. Runs as root (it installs);
# installs what it needs with apt. Every check runs; any failing fails all.
#   deb_test.sh PACKAGE.deb [OSKADI-DFUSIM]
# With the simulator, the installed tool must also list a simulated device.
set -uo pipefail
deb=$(realpath "$1")
dfusim=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "deb_test.sh installs a package: run it as root (sudo)"; exit 2; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }

name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
echo "Package: $(basename "$deb") ($name $version, $(dpkg-deb -f "$deb" Architecture))"

# The tools of the checks themselves.
missing=()
for p in lintian appstream man-db bash-completion desktop-file-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_get update >/dev/null
  apt_get install --no-install-recommends "${missing[@]}" >/dev/null || { echo "cannot install ${missing[*]}"; exit 1; }
fi

# --- The package as a file ----------------------------------------------------
# Errors fail; warnings and notes are printed for the record.
lintian_out=$(lintian --fail-on error --display-info --tag-display-limit 0 "$deb" 2>&1)
lintian_status=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out")
[ -z "$lintian_out" ] || echo "$lintian_out" | sed 's/^/  lintian: /'
[ $lintian_status -eq 0 ] && pass "lintian: no errors" || fail "lintian reports errors"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's:^\./:/:; s:/$::')
metainfo=$(grep '^/usr/share/metainfo/.*\.metainfo\.xml$' <<<"$contents")
appstream_dir=$(mktemp -d)
dpkg-deb -x "$deb" "$appstream_dir"
if [ -n "$metainfo" ] && appstreamcli validate --no-net "$appstream_dir$metainfo"; then
  pass "appstreamcli validate: $metainfo"
else
  fail "AppStream metainfo missing or invalid"
fi
rm -rf "$appstream_dir"
for path in /usr/bin/oskadi-flash /usr/bin/oskadi-dfu /usr/share/oskadi-flash/oskadi-flash.conf \
    /usr/share/applications/oskadi-flash.desktop /usr/share/icons/hicolor/scalable/apps/oskadi-flash.svg \
    /usr/lib/udev/rules.d/70-oskadi-flash.rules /usr/share/man/man1/oskadi-dfu.1.gz /usr/share/man/man1/oskadi-flash.1.gz \
    /usr/share/bash-completion/completions/oskadi-dfu /usr/share/zsh/vendor-completions/_oskadi-dfu \
    /usr/share/fish/vendor_completions.d/oskadi-dfu.fish /usr/share/doc/$name/copyright; do
  grep -qx "$path" <<<"$contents" || fail "the package does not hold $path"
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libusb-1.0-0* && $depends == *libqt6widgets6* && $depends == *libssl3* ]] &&
  pass "Depends (from dpkg-shlibdeps): $depends" || fail "Depends lacks the libraries the programs link: $depends"

# The maintainer scripts where udev runs and where it does not, each in a
# mount namespace of its own with a private /run (holding udev's control
# socket or not) and a stand-in udevadm that notes how it was called.
scripts=$(mktemp -d)
dpkg-deb -e "$deb" "$scripts/control"
mkdir "$scripts/bin"
printf '#!/bin/sh\necho "$*" >>%s/calls\n' "$scripts" >"$scripts/bin/udevadm"
chmod +x "$scripts/bin/udevadm"
if ! unshare -m true 2>/dev/null; then
  echo "note: no mount namespace here: the maintainer scripts are not run on their own"
else
  reload=$'control --reload-rules\ntrigger --subsystem-match=usb --action=change'
  for udev in running absent; do
    : >"$scripts/calls"
    unshare -m sh -c '
      mount -t tmpfs tmpfs /run || exit 1
      if [ "$1" = running ]; then
        mkdir /run/udev
        perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Local => q(/run/udev/control), Listen => 1) or die"
      fi
      export PATH="$2/bin:$PATH"
      sh -e "$2/control/postinst" configure && sh -e "$2/control/postrm" remove && sh -e "$2/control/postrm" purge
    ' _ "$udev" "$scripts"
    status=$?
    calls=$(cat "$scripts/calls")
    [ "$udev" = running ] && want="$reload"$'\n'"$reload" || want=
    shown=$(paste -sd';' <<<"${calls:-no call}")
    [ $status -eq 0 ] && [ "$calls" = "$want" ] && pass "maintainer scripts with udev $udev: udevadm $shown" ||
      fail "maintainer scripts with udev $udev: status $status, udevadm $shown"
  done
fi
rm -rf "$scripts"

# --- Installed ----------------------------------------------------------------
# A user's own settings, which the package must leave alone.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config/oskadi-flash"
user_settings=$home/.config/oskadi-flash/oskadi-flash.conf

if log=$(apt_get install "$deb" 2>&1); then
  pass "apt-get install $(basename "$deb")"
else
  echo "$log"
  fail "apt-get install failed"
fi
cp /usr/share/oskadi-flash/oskadi-flash.conf "$user_settings" 2>/dev/null
echo "# kept by the user" >>"$user_settings"

out=$(/usr/bin/oskadi-dfu --version 2>&1)
[ "$out" = "oskadi-dfu (Oskadi Flash) $version" ] && pass "/usr/bin/oskadi-dfu --version: $out" ||
  fail "/usr/bin/oskadi-dfu --version says '$out', the package is $version"

out=$(HOME=$home /usr/bin/oskadi-dfu list 2>&1)
status=$?
[ $status -eq 0 ] && pass "/usr/bin/oskadi-dfu list: ${out:-(nothing)}" || fail "/usr/bin/oskadi-dfu list exits with $status: $out"
if [ -n "$dfusim" ]; then
  out=$("$dfusim" --timing zero --device serial=DEBTEST01 -- /usr/bin/oskadi-dfu list 2>&1)
  [[ $out == "0  usb:"*"DEBTEST01"* ]] && pass "with a simulated device: $out" ||
    fail "/usr/bin/oskadi-dfu list under the simulator: $out"
fi

# The installed tool reads the installed settings file: a round trip through
# the codec, with no settings of the user's in the way.
codec=$(mktemp -d)
head -c 3000 /dev/urandom >"$codec/plain.dfu"
if HOME=$codec XDG_CONFIG_HOME=$codec/none /usr/bin/oskadi-dfu encrypt --raw "$codec/plain.dfu" "$codec/fw.dfu" &&
  HOME=$codec XDG_CONFIG_HOME=$codec/none /usr/bin/oskadi-dfu decrypt --raw "$codec/fw.dfu" "$codec/back.dfu" &&
  cmp -s "$codec/plain.dfu" "$codec/back.dfu"; then
  pass "encrypt and decrypt with /usr/share/oskadi-flash/oskadi-flash.conf"
else
  fail "the installed tool cannot use its installed settings file"
fi
rm -rf "$codec"

# Debian's container images drop manual pages (path-exclude in dpkg.cfg.d);
# then the page cannot be found, through no fault of the package.
excluded=$(grep -lsE '^[[:space:]]*path-exclude[[:space:]=]+/usr/share/man' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null)
if [ ! -e /usr/share/man/man1/oskadi-dfu.1.gz ] && [ -n "$excluded" ]; then
  echo "NOTE: dpkg on this machine drops manual pages on install (path-exclude for /usr/share/man in"
  echo "      $(echo $excluded)), so 'man -w oskadi-dfu' cannot find the page: it is checked inside"
  echo "      the package only (above). Remove that line and reinstall the package to read it."
else
  for page in oskadi-dfu oskadi-flash; do
    where=$(man -w "$page" 2>&1)
    [ "$where" = "/usr/share/man/man1/$page.1.gz" ] && pass "man -w $page: $where" || fail "man -w $page: $where"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] && pass "man renders $page(1) without warnings" || fail "man warns on $page(1): $warnings"
  done
fi

rule=/usr/lib/udev/rules.d/70-oskadi-flash.rules
[ -f "$rule" ] && grep -q 'TAG+="uaccess"' "$rule" && pass "udev rule in place: $rule" || fail "no udev rule at $rule"
if [ -S /run/udev/control ]; then
  echo "note: udev is running here; the package's scripts reloaded its rules"
else
  echo "note: udev is not running here (a container?): the package's scripts skipped reloading its rules"
fi

desktop-file-validate /usr/share/applications/oskadi-flash.desktop && pass "desktop entry valid" ||
  fail "desktop-file-validate /usr/share/applications/oskadi-flash.desktop"

# bash-completion's loader finds the completion on its own, as it does for a Tab.
out=$(bash --norc --noprofile "$here/bash_complete.sh" "oskadi-dfu fl" 2>&1)
[ "$out" = flash ] && pass "bash: oskadi-dfu fl<Tab> gives '$out'" || fail "bash: oskadi-dfu fl<Tab> gives '$out'"
out=$(bash --norc --noprofile -c 'source /usr/share/bash-completion/bash_completion; _completion_loader oskadi-dfu; complete -p oskadi-dfu' 2>&1)
[ "$out" = "complete -F _oskadi_dfu oskadi-dfu" ] && pass "bash: $out" || fail "bash: complete -p oskadi-dfu says '$out'"
if command -v fish >/dev/null; then
  # Not --no-config: it leaves fish without its completion folders.
  out=$(HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share fish -c 'complete -C "oskadi-dfu fl"' | cut -f1)
  [ "$out" = flash ] && pass "fish: oskadi-dfu fl<Tab> gives '$out'" || fail "fish: oskadi-dfu fl<Tab> gives '$out'"
fi
if command -v zsh >/dev/null; then
  out=$(zsh -f "$here/zsh_complete.zsh" /usr/share/zsh/vendor-completions "oskadi-dfu fl")
  [ "$out" = flash ] && pass "zsh: oskadi-dfu fl<Tab> gives '$out'" || fail "zsh: oskadi-dfu fl<Tab> gives '$out'"
fi

# --- Removed, then purged -------------------------------------------------------
# Nothing of the package may stay: no file, and no folder that it made and no
# other package owns; the user's settings stay as they were.
left_behind() {
  local path left=()
  while IFS= read -r path; do
    [ -n "$path" ] && [ "$path" != / ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      [ -z "$(ls -A "$path" 2>/dev/null)" ] && ! dpkg -S "$path" >/dev/null 2>&1 && left+=("$path")
    elif [ -e "$path" ] || [ -L "$path" ]; then
      left+=("$path")
    fi
  done <<<"$contents"
  printf '%s\n' "${left[@]}"
}
settings_before=$(cat "$user_settings")

apt_get remove "$name" >/dev/null 2>&1 || fail "apt-get remove $name"
left=$(left_behind)
[ -z "$left" ] && pass "apt-get remove: no file of the package left" || fail "left after apt-get remove: $(echo $left)"
apt_get purge "$name" >/dev/null 2>&1 || fail "apt-get purge $name"
left=$(left_behind)
[ -z "$left" ] && pass "apt-get purge: nothing of the package left" || fail "left after apt-get purge: $(echo $left)"
status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "dpkg still knows $name: $status"
ls /var/lib/dpkg/info/"$name".* >/dev/null 2>&1 && fail "dpkg keeps $(ls /var/lib/dpkg/info/"$name".*)"
[ "$(cat "$user_settings" 2>/dev/null)" = "$settings_before" ] && pass "the user's settings are untouched: $user_settings" ||
  fail "the user's settings file changed or went away"

echo
[ "$failures" -eq 0 ] && echo "Debian package: every check passed" || echo "Debian package: $failures check(s) failed"
exit $((failures > 0))

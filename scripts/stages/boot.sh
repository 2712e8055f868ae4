#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The server's package in a booted Debian system: systemd as PID 1, the real
# udevd and journald, in qemu (tests/vm/boot/), with the client's package
# beside it. Boots the amd64 packages of this machine's Debian release that
# the package stage left in build/packages; runs the package stage first
# when there are none.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

release=$(. /etc/os-release && echo "$VERSION_ID")
find_package() {
    deb=$(ls build/packages/lumotrace-server_*+deb"${release}"_amd64.deb 2>/dev/null | tail -n 1)
    client_deb=$(ls build/packages/lumotrace-client_*+deb"${release}"_amd64.deb 2>/dev/null | tail -n 1)
}
find_package
if [ -z "$deb" ] || [ -z "$client_deb" ]; then
    bash scripts/stages/package.sh || exit 1
    find_package
fi
[ -n "$deb" ] && [ -n "$client_deb" ] ||
    { echo "boot: no amd64 packages for Debian $release in build/packages"; exit 1; }

start=$SECONDS
status=0
bash tests/vm/boot/run.sh x86_64 "$deb" "$client_deb" || status=$?
echo "boot x86_64: stage wall time $((SECONDS - start)) s"
exit "$status"

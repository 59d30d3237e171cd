#!/usr/bin/env bash
# Installs what building, serving and testing Larkpost needs on a fresh Debian
# machine: Debian packages (as root, or through sudo) and the browser test's npm
# packages. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libssl-dev
  # host
  libmicrohttpd-dev libcli11-dev
  # the system's trusted CAs, for TLS to a mail provider's relay
  ca-certificates
  # tests and benchmarks: real mail servers, HTTP clients, a browser, a front server
  postfix python3 python3-aiosmtpd curl libcurl4-openssl-dev swaks chromium nginx
  wrk hyperfine gnuplot-nox iproute2 procps
  # mail-system checks: a private Postfix with Dovecot's AUTH, certificates,
  # SpamAssassin's rules, Prometheus's format checker; packaging and unit checks
  dovecot-core openssl spamassassin prometheus dpkg-dev lintian systemd
  # time tests: zone data for many zones, locale sources to build a German locale
  tzdata locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: run as root to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  # Installing postfix or nginx must not start a daemon: a running postfix takes
  # 0.0.0.0:25, which the tests' mail servers on 127.0.0.N:25 need.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo debconf-set-selections <<<"postfix postfix/main_mailer_type select No configuration" || true
  $sudo apt-get update -q
  ${sudo:+$sudo -E} apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A postfix started by some earlier install would hold port 25 of every address.
if command -v postfix >/dev/null && postfix status >/dev/null 2>&1; then
  echo "install-deps: stopping the system's postfix, which holds port 25"
  ${sudo:-} postfix stop >/dev/null 2>&1 || true
fi

# The browser test's packages, pinned by its lock file.
if [[ -f tests/browser/package-lock.json && ! -d tests/browser/node_modules ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

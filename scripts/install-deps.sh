#!/usr/bin/env bash
# Installs the Debian packages Larkpost needs, as root or through sudo, and
# only those that are missing, so it is safe to run again.
#
#   scripts/install-deps.sh        what building and serving need (scripts/serve.sh)
#   scripts/install-deps.sh test   that, and what the tests and the bench need, with
#                                  the tests' npm packages (scripts/test.sh,
#                                  .ci/run, bench/run.sh)
#
# While it installs, /usr/sbin/policy-rc.d (when there is none) keeps the new
# daemons (Postfix, nginx, Dovecot, Prometheus) from starting: a running
# Postfix takes port 25 of every address, which the tests' own mail servers
# need. It removes that file again afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

serve_packages=(
  build-essential cmake ninja-build pkg-config libmicrohttpd-dev libcli11-dev libssl-dev
  # the durable spool's database
  libsqlite3-dev
  # the mail templates (Mustache, header only)
  libkainjow-mustache-dev
  # the bot checks' siteverify client and its JSON
  libcurl4-openssl-dev nlohmann-json3-dev
  # the client of the Redis server gateways share their rates through
  libhiredis-dev
  # the system's trusted CAs, for TLS to a mail provider's relay
  ca-certificates
)
test_packages=(
  # tests and sanitizer builds
  clang libclang-rt-14-dev libgtest-dev libgmock-dev python3 python3-aiosmtpd
  # real peers, clients and a browser; benchmark tools
  postfix nginx curl swaks chromium wrk hyperfine gnuplot-nox
  iproute2 procps
  # mail-system checks: a private Postfix with Dovecot's AUTH, certificates,
  # SpamAssassin's rules, Prometheus's format checker
  dovecot-core openssl spamassassin prometheus
  # rspamd, started privately by the mail tests on loopback, scores what we send
  rspamd
  # the Redis server the shared-state tests start on loopback
  redis-server
  # the Debian package and the systemd unit: building, checking (lintian, the
  # manual page through man and groff), verifying
  dpkg-dev file lintian man-db groff-base systemd
  # time tests: zone data for many zones, locale sources to build a German locale
  tzdata locales
  # the stored submissions' CSV export read by a spreadsheet program, headless
  libreoffice-calc-nogui
)
policy_rc_d=${LARKPOST_POLICY_RC_D:-/usr/sbin/policy-rc.d}  # the install-deps test points it elsewhere

group=${1:-serve}
case "${group}" in
  serve) packages=("${serve_packages[@]}") ;;
  test) packages=("${serve_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [serve|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${group} == test ]] && ! { command -v node && command -v npm; } >/dev/null; then
  missing+=(nodejs npm)
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
run_as_root() { "${as_root[@]}" "$@"; }

if ((${#missing[@]})); then
  if ((${#as_root[@]})) && ! command -v sudo >/dev/null; then
    echo "install-deps: these packages are missing: ${missing[*]}" >&2
    echo "install-deps: there is no sudo here: run this script as root, or have root run" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}${as_root[*]:+ (through sudo)}"
  made_policy_rc_d=""
  if [[ ! -e ${policy_rc_d} ]]; then
    printf '#!/bin/sh\n# scripts/install-deps.sh: no daemon starts during its install\nexit 101\n' |
      run_as_root tee "${policy_rc_d}" >/dev/null
    made_policy_rc_d=1
    trap 'run_as_root rm -f "${policy_rc_d}"' EXIT  # also when the install fails
    run_as_root chmod 755 "${policy_rc_d}"
  fi
  if [[ " ${missing[*]} " == *" postfix "* ]]; then
    # Postfix without a configuration of its own: the tests bring theirs.
    echo "postfix postfix/main_mailer_type select No configuration" |
      run_as_root debconf-set-selections
  fi
  run_as_root apt-get update -q
  run_as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  if [[ -n ${made_policy_rc_d} ]]; then
    run_as_root rm -f "${policy_rc_d}"
    trap - EXIT
  fi
fi

if [[ ${group} == test ]]; then
  # A running system Postfix holds port 25 of every address (root only: the
  # tests on port 25 run as root).
  if ((${#as_root[@]} == 0)) && command -v postfix >/dev/null && postfix status >/dev/null 2>&1; then
    echo "install-deps: stopping the system's Postfix, which holds port 25 of every address" \
         "the tests' mail servers use; 'postfix start' starts it again"
    postfix stop >/dev/null 2>&1 || true
  fi
  # The browser test's packages, altcha-lib for the bot check's cross test
  # and standardwebhooks for the webhook receiver, each pinned by its lock
  # file.
  for folder in tests/browser tests/gateway/bot_check tests/e2e/webhook_receiver; do
    if [[ -f ${folder}/package-lock.json && ! -d ${folder}/node_modules ]]; then
      echo "install-deps: npm ci in ${folder}"
      (cd "${folder}" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
fi
